// The command palette on its own: filtering, the highlight and its keys, choosing once, running
// the chosen command after the dialog has closed and reporting its failure.
#include "support/async_test.h"

#include "app/model/mail_models.h"
#include "app/ui/mail_command_palette/mail_command_palette.h"
#include "app/ui/mail_widgets/mail_widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

using namespace vostel;
using test::drain;
using test::spinUntil;
using ui::MailCommand;
using ui::detail::CommandPalette;

namespace {

// Holds the window the palette opens over and records which commands ran. The commands keep a
// pointer to the fixture, so it must outlive any palette still open.
struct Fixture {
    QWidget window;
    std::vector<QString> ran;
    std::shared_ptr<async::Completer<void>> slow;

    Fixture() {
        window.resize(1000, 800);
        window.show();
    }

    MailCommand command(const QString& id, const QString& title, const QString& subtitle = {},
                        const QString& shortcut = {}, bool enabled = true) {
        MailCommand c{.id = id,
                      .title = title,
                      .subtitle = subtitle,
                      .shortcut = shortcut,
                      .icon = QStringLiteral("mail"),
                      .enabled = enabled};
        // An ordinary lambda that returns a task, not a coroutine itself. The id is recorded as
        // soon as run is called, even before the task is awaited, and no coroutine frame depends
        // on the captures.
        c.run = [this, id]() -> QCoro::Task<void> {
            ran.push_back(id);
            return finish();
        };
        return c;
    }
    // A task that does nothing, for commands that succeed at once.
    static QCoro::Task<void> finish() { co_return; }

    // Refresh is disabled and never listed, so positions in the palette differ from those here:
    // "unified" is entry 2 in this list but row 1 on screen.
    QList<MailCommand> mailCommands() {
        return {command("compose", "New message", "Choose the sending mailbox", "Ctrl N"),
                command("refresh", "Refresh mail", {}, "F5", false),
                command("unified", "All inboxes", "Keep each mailbox identity separate"),
                command("account-a", "Work", "work@inbox.vostel.test"),
                command("account-b", "Personal", "me@vostel.test"),
                command("filter-all", "All messages"),
                command("settings", "Settings", "Appearance, density and keyboard shortcuts")};
    }

    async::SharedFuture<void> open(QList<MailCommand> commands) {
        // Sharing the task lets a test ask repeatedly whether it is ready while it goes on driving
        // the dialog.
        auto shown = async::share(ui::showMailCommandPalette(&window, std::move(commands)));
        // Lets the pending events run, so the dialog is on screen when the caller looks for it.
        drain();
        return shown;
    }
};

// Finds the open palette among the top-level windows. A closed one may still exist as an object,
// so only a visible one counts; null means none is open.
CommandPalette* palette() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<CommandPalette*>(w); p && p->isVisible())
            return p;
    return nullptr;
}

QStringList ids(const QList<MailCommand>& commands) {
    QStringList out;
    for (const MailCommand& c : commands)
        out << c.id;
    return out;
}

// A command that fails with a message for the user once `gate` opens.
std::function<QCoro::Task<void>()> busyOnceOpened(std::shared_ptr<async::Completer<void>> gate) {
    return [gate]() -> QCoro::Task<void> {
        // The inner coroutine takes the future as a parameter, which is copied into its frame. A
        // capture would live in the temporary lambda, which is gone by the time the gate opens.
        return [](async::SharedFuture<void> wait) -> QCoro::Task<void> {
            co_await wait;
            throw model::MailFailure(QStringLiteral("The mailbox is busy."));
        }(gate->future());
    };
}

// Sends the events straight to the widget, whatever has the focus, and can mark them as
// auto-repeat. The release follows even when the press closed the dialog, so the widget must
// survive that.
void press(QWidget* w, Qt::Key key, bool repeat = false) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(w, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(w, &up);
}

} // namespace

TEST(CommandPalette, FiltersByTitleAndSubtitleOnly) {
    Fixture f;
    auto shown = f.open(f.mailCommands());
    CommandPalette* p = palette();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size(), QSize(580, 480));
    EXPECT_TRUE(p->queryField()->hasFocus());
    EXPECT_EQ(p->queryField()->placeholderText(), QStringLiteral("Type a command or account"));

    // The text searched is the title, a space and the subtitle, compared without case. "new
    // message choose" spans that join, while "message mail" fails because the words do not stand
    // side by side.
    const std::pair<const char*, QStringList> cases[] = {
        {"",
         {"compose", "unified", "account-a", "account-b", "filter-all", "settings"}}, // disabled never listed
        {"inbox", {"unified", "account-a"}},         // title of one, subtitle of the other
        {"  INBOX ", {"unified", "account-a"}},      // spaces and case ignored
        {"ctrl", {}},                                // the key hint is not searched
        {"mailbox", {"compose", "unified"}},         // subtitles
        {"vostel.test", {"account-a", "account-b"}}, // addresses
        {"refresh", {}},                             // disabled
        {"message mail", {}},                        // one text, not words
        {"new message choose", {"compose"}},         // across title and subtitle
    };
    for (const auto& [query, expected] : cases) {
        p->queryField()->setText(QString::fromUtf8(query));
        EXPECT_EQ(ids(p->visible()), expected) << query;
        // The rows the view shows and the commands the palette would run must stay in step, or a
        // click could run the wrong one.
        EXPECT_EQ(p->list()->model()->rowCount(), expected.size()) << query;
        EXPECT_EQ(p->emptyText()->isVisible(), expected.isEmpty()) << query;
    }
    EXPECT_EQ(p->emptyText()->text(), QStringLiteral("No matching commands"));
    // Closing ends the shared task too, so the palette does not outlive the fixture.
    press(p->queryField(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return shown.isReady(); }));
    EXPECT_TRUE(f.ran.empty());
}

TEST(CommandPalette, ArrowsMoveTheHighlightWithinTheList) {
    Fixture f;
    auto shown = f.open(f.mailCommands());
    CommandPalette* p = palette();
    ASSERT_NE(p, nullptr);
    QLineEdit* field = p->queryField();
    // Both account addresses contain "vostel", which gives a list of two rows, enough to try both
    // ends.
    QTest::keyClicks(field, "vostel");
    // Away from both ends of the text, so an arrow key that got through to the field would show as
    // a moved caret.
    field->setCursorPosition(1);
    EXPECT_EQ(ids(p->visible()), (QStringList{"account-a", "account-b"}));
    press(field, Qt::Key_Up);
    EXPECT_EQ(p->selected(), 0) << "Up on the first row stays";
    press(field, Qt::Key_Down);
    EXPECT_EQ(p->selected(), 1);
    press(field, Qt::Key_Down);
    EXPECT_EQ(p->selected(), 1) << "Down on the last row stays";
    EXPECT_EQ(field->cursorPosition(), 1) << "the caret does not move";
    press(field, Qt::Key_Up, /*repeat=*/true);
    EXPECT_EQ(p->selected(), 1) << "repeats are ignored";

    // The caret is still at 1, so the query becomes "v.ostel". That matches nothing, and the
    // highlight is 0 for an empty list as well.
    QTest::keyClicks(field, ".");
    EXPECT_EQ(p->selected(), 0) << "typing returns the highlight to the first row";

    field->setText(QStringLiteral("work"));
    ASSERT_EQ(p->visible().size(), 1);
    press(field, Qt::Key_Down);
    EXPECT_EQ(p->selected(), 0);
    press(field, Qt::Key_Up);
    EXPECT_EQ(p->selected(), 0) << "a one-row result keeps its highlight";

    // With no rows, neither the arrow nor Enter may act on a command that is not there.
    field->setText(QStringLiteral("nothing like this"));
    press(field, Qt::Key_Down);
    press(field, Qt::Key_Return);
    drain();
    EXPECT_TRUE(p->isVisible()) << "Enter on an empty result keeps the dialog open";
    EXPECT_FALSE(shown.isReady());

    // Only "Personal" matches, so Enter on the first row must run account-b.
    field->setText(QStringLiteral("person"));
    press(field, Qt::Key_Enter); // keypad Enter
    ASSERT_TRUE(spinUntil([&] { return shown.isReady(); }));
    EXPECT_EQ(f.ran, (std::vector<QString>{"account-b"}));
}

TEST(CommandPalette, ScrollsTheHighlightIntoViewWithAShortEase) {
    Fixture f;
    QList<MailCommand> many;
    for (int i = 0; i < 20; ++i)
        many << f.command(QStringLiteral("c%1").arg(i), QStringLiteral("Command %1").arg(i));
    auto shown = f.open(many);
    CommandPalette* p = palette();
    ASSERT_NE(p, nullptr);
    QScrollBar* bar = p->list()->verticalScrollBar();
    // Five presses move the highlight from row 0 to row 5.
    for (int i = 0; i < 5; ++i)
        press(p->queryField(), Qt::Key_Down);
    EXPECT_LT(bar->value(), 5 * CommandPalette::rowHeight) << "the scroll is animated, not a jump";
    // The scroll ends with row 5 at the top of the view, an offset of five row heights.
    ASSERT_TRUE(spinUntil([&] { return bar->value() == 5 * CommandPalette::rowHeight; }, 1000));
    // More presses than the 14 rows left, so the highlight has to stop at the last row, 19.
    for (int i = 0; i < 30; ++i)
        press(p->queryField(), Qt::Key_Down);
    EXPECT_EQ(p->selected(), 19);
    // Row 19 cannot reach the top of the view, so the target offset is cut to the scroll bar's
    // maximum.
    ASSERT_TRUE(spinUntil([&] { return bar->value() == bar->maximum(); }, 1000))
        << "kept within the largest offset";
    press(p->queryField(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return shown.isReady(); }));
}

TEST(CommandPalette, ChoosesOnceAndRunsAfterClosing) {
    Fixture f;
    // Starts as true, so the check below also fails if the command never runs.
    bool visibleWhileRunning = true;
    QList<MailCommand> commands = f.mailCommands();
    // Captures locals by reference, which holds because the test waits for the palette to finish
    // before they go out of scope.
    commands[0].run = [&]() -> QCoro::Task<void> {
        visibleWhileRunning = palette() != nullptr;
        f.ran.push_back(QStringLiteral("compose"));
        return Fixture::finish();
    };
    auto shown = f.open(commands);
    CommandPalette* p = palette();
    ASSERT_NE(p, nullptr);
    press(p->queryField(), Qt::Key_Return);
    // The first Enter has already made the choice; this one and the direct choose() must both be
    // ignored.
    press(p->queryField(), Qt::Key_Return);
    p->choose(2);
    ASSERT_TRUE(spinUntil([&] { return shown.isReady(); }));
    EXPECT_EQ(f.ran, (std::vector<QString>{"compose"})) << "Enter twice runs the command once";
    EXPECT_FALSE(visibleWhileRunning) << "the command runs after the dialog has closed";

    // A click on a row chooses it.
    f.ran.clear();
    auto clicked = f.open(f.mailCommands());
    p = palette();
    ASSERT_NE(p, nullptr);
    // Row 1 is "unified", because the disabled refresh command takes no row.
    const QRect second = p->list()->visualRect(p->list()->model()->index(1, 0));
    QTest::mouseClick(p->list()->viewport(), Qt::LeftButton, {}, second.center());
    ASSERT_TRUE(spinUntil([&] { return clicked.isReady(); }));
    EXPECT_EQ(f.ran, (std::vector<QString>{"unified"}));

    // The close button dismisses without running anything.
    f.ran.clear();
    auto dismissed = f.open(f.mailCommands());
    p = palette();
    ASSERT_NE(p, nullptr);
    auto* close = p->findChild<QToolButton*>(QStringLiteral("closeCommands"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->accessibleName(), QStringLiteral("Close commands"));
    QTest::mouseClick(close, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return dismissed.isReady(); }));
    EXPECT_TRUE(f.ran.empty());
}

TEST(CommandPalette, WaitsForTheCommandAndReportsItsFailure) {
    Fixture f;
    auto gate = std::make_shared<async::Completer<void>>();
    QList<MailCommand> commands = f.mailCommands();
    // The first command stays pending until the test opens the gate, then fails with a message
    // meant for the user.
    commands[0].run = busyOnceOpened(gate);
    // Entry 2 in this list is "unified", which the palette shows as row 1.
    commands[2].run = []() -> QCoro::Task<void> {
        return []() -> QCoro::Task<void> {
            throw std::logic_error("internal detail");
            // Never reached, but it makes the lambda a coroutine: the exception is then kept in
            // the task and appears when it is awaited, not when run is called.
            co_return;
        }();
    };
    auto shown = f.open(commands);
    // Chooses the first row, the command that waits on the gate.
    press(palette()->queryField(), Qt::Key_Return);
    drain();
    EXPECT_FALSE(shown.isReady()) << "completes only when the command has finished";
    gate->complete();
    ASSERT_TRUE(spinUntil([&] { return shown.isReady(); }));
    // The palette turns the failure into a message on the calling window, so its own task ends
    // normally.
    EXPECT_FALSE(shown.hasFailed()) << "the failure goes no further";
    ASSERT_NE(ui::MessageBar::current(&f.window), nullptr);
    EXPECT_EQ(ui::MessageBar::current(&f.window)->text(), QStringLiteral("The mailbox is busy."));
    EXPECT_EQ(ui::MessageBar::current(&f.window)->durationMs(), ui::MessageBar::errorMs);

    auto generic = f.open(commands);
    palette()->choose(1); // "All inboxes" (refresh is disabled and not listed)
    ASSERT_TRUE(spinUntil([&] { return generic.isReady(); }));
    // A failure that is not a MailFailure shows the general text, and "internal detail" stays out
    // of sight.
    EXPECT_EQ(ui::MessageBar::current(&f.window)->text(), QString::fromUtf8(ui::genericActionError));
}

TEST(CommandPalette, ReportsNothingOnceTheCallingScreenIsHiddenOrGone) {
    // Both endings take the screen away while the command is still waiting. After "gone" the
    // pointer dangles, so the palette must notice the deletion before it reports.
    const std::pair<const char*, std::function<void(QWidget*)>> endings[] = {
        {"hidden", [](QWidget* screen) { screen->hide(); }},
        {"gone", [](QWidget* screen) { delete screen; }},
    };
    for (const auto& [what, end] : endings) {
        Fixture f;
        // On the heap because one of the endings deletes it; otherwise the window, its parent,
        // does.
        auto* screen = new QWidget(&f.window);
        screen->show();
        auto gate = std::make_shared<async::Completer<void>>();
        QList<MailCommand> commands = f.mailCommands();
        commands[0].run = busyOnceOpened(gate);
        // Opened directly and not through the fixture, whose open() would make the whole window
        // the calling screen.
        auto shown = async::share(ui::showMailCommandPalette(screen, commands));
        drain();
        ASSERT_NE(palette(), nullptr) << what;
        press(palette()->queryField(), Qt::Key_Return);
        drain();
        // The dialog has closed by now and the command is waiting on its gate, so the screen
        // disappears between the choice and the failure.
        end(screen); // another screen took its place while the command ran
        gate->complete();
        ASSERT_TRUE(spinUntil([&] { return shown.isReady(); })) << what;
        EXPECT_FALSE(shown.hasFailed()) << what;
        // The outer window is still there and visible, yet the message must not move up to it.
        EXPECT_EQ(ui::MessageBar::current(&f.window), nullptr) << what;
    }
}

TEST(CommandPalette, ShowsTheFooterAndNamesEachRow) {
    Fixture f;
    auto shown = f.open(f.mailCommands());
    CommandPalette* p = palette();
    ASSERT_NE(p, nullptr);
    bool footer = false;
    // The label is looked up by its text, and has to be visible as well as present.
    for (QLabel* l : p->findChildren<QLabel*>())
        footer |= l->text() == QStringLiteral("\u2191 \u2193 to choose   Enter to run   Esc to close") &&
                  l->isVisible();
    EXPECT_TRUE(footer);
    const QModelIndex first = p->list()->model()->index(0, 0);
    // The row's name is "command-" followed by the command's id, which gives a handle that does
    // not depend on the title.
    EXPECT_EQ(first.data(Qt::UserRole).toString(), QStringLiteral("command-compose"));
    // A screen reader gets title and subtitle joined by a comma.
    EXPECT_EQ(first.data(Qt::AccessibleTextRole).toString(),
              QStringLiteral("New message, Choose the sending mailbox"));
    p->reject();
    ASSERT_TRUE(spinUntil([&] { return shown.isReady(); }));
}
