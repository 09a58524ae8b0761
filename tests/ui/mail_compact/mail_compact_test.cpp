// The compact layout over the real controller and vault with a scripted gateway, the presentation
// switched to compact.
#include "support/async_test.h"
#include "support/gateway_double.h"
#include "support/memory_secret_store.h"

#include "app/async/tasks.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_compact/mail_compact.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"
#include "engine/messenger.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace vostel;
using test::drain;
using test::spinUntil;
using Role = ui::ConversationRole;

namespace {

// Answers each alert request at once, so the home screen can run without a platform alert service.
// Alerts read as off, turning them on or off reports success, and the callback given to initialize
// is dropped and so never called.
class NoAlerts : public ui::AlertsPort {
public:
    QCoro::Task<void> initialize(std::function<void(QString)>) override { co_return; }
    QCoro::Task<bool> readEnabled() override { co_return false; }
    QCoro::Task<bool> setEnabled(bool) override { co_return true; }
    QCoro::Task<void> cancelAccount(QString) override { co_return; }
};

// A short form of a message that summary() expands. Tests fill it by position, so the order of the
// fields matters: {"Lunch on Friday?", "Grace", 2, true, true} is uid 2, seen and starred, with no
// attachment and no references.
struct Mail {
    QString subject;
    QString sender;
    qint64 uid;
    bool seen = false;
    bool starred = false;
    bool attachment = false;
    QStringList references{};
};

// Builds the summary a gateway would list for `m`. Apart from the date, the same account and Mail
// give the same values on each call, so a test can work out a message's identity without asking
// the page for it.
model::MessageSummary summary(const QString& accountId, const Mail& m) {
    model::MessageSummary::Fields f;
    // The key combines account, folder and uid, so the same uid may appear in two accounts. The
    // folder is INBOX whatever folder was asked for, and the 7 is the same number the listing
    // below hands to MailPage.
    f.key = model::MessageKey(accountId, QStringLiteral("INBOX"), 7, m.uid);
    f.subject = m.subject;
    f.senderName = m.sender;
    f.senderEmail = m.sender.toLower().remove(QLatin1Char(' ')) + QStringLiteral("@vostel.test");
    // Each uid step is one hour, counted back from uid 20 as now: uid 9 is dated 11 hours ago and
    // uid 1 19 hours ago. A uid above 20 would be dated in the future.
    f.date = QDateTime::currentDateTime().addSecs(3600 * (m.uid - 20)); // a higher uid is newer
    f.seen = m.seen;
    f.starred = m.starred;
    f.hasAttachments = m.attachment;
    // The start of the account id is part of the Message-ID, so equal uids in accounts whose ids
    // begin differently do not look like one message. Replies name this value in their references.
    f.messageId = QStringLiteral("<m%1-%2@vostel.test>").arg(m.uid).arg(accountId.left(6));
    f.references = m.references;
    return model::MessageSummary(f);
}

// One running mail page: vault, scripted gateway, controller and home screen in a window of a
// given size. The order of the members is the order of construction, so what takes a reference
// comes after what it refers to. The window is declared after the controller, alerts and host, so
// it is destroyed before them and takes the home screen with it. The gateway callbacks capture
// `this`, so an instance must stay where it was built.
struct Compact {
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    test::GatewayDouble gateway;
    state::MailController controller{gateway, vault};
    NoAlerts alerts;
    engine::Messenger messenger;
    services::DesktopHost host{messenger.appSide(), std::nullopt};
    QWidget window;
    // Owned by the window as its parent, so it is not deleted here.
    ui::MailHome* home = nullptr;
    // Set by the surface factory in the constructor, when the home screen asks for its compact
    // surface; null until then.
    ui::CompactMailLayout* layout = nullptr;
    // Mail per account index; the same list for every listing unless a test changes it.
    QList<QList<Mail>> mail;

    // `addresses` names the first accounts (the rest are userN@vostel.test).
    Compact(int accounts, int width, QList<QList<Mail>> perAccount = {}, QStringList addresses = {})
        : mail(std::move(perAccount)) {
        // The presentation is shared by the whole process, so it is set before the home screen is
        // built and put back to desktop in the destructor. Otherwise later tests in the same
        // binary would start out compact.
        ui::setPresentation(ui::Presentation::compact);
        // Writes succeed at once by default. A test replaces this with nullptr to hold writes
        // until it answers them, or with a function that throws to make them fail.
        gateway.autoWrite = [](const test::GatewayCall&) {};
        // Answers a listing from `mail`, which is read at the time of the call: a test assigns
        // `mail` and refreshes to see the new content. Neither the folder nor the unread or
        // starred filter is looked at here, so Sent lists the same messages as Inbox.
        gateway.autoList = [this](const test::GatewayCall& call) {
            QList<model::MessageSummary> rows;
            const auto all = controller.accounts();
            // Accounts and mail are matched by position, and an account beyond the end of `mail`
            // gets an empty page. The search is a case-sensitive match on the subject: "Lunch"
            // finds "Lunch on Friday?" while "lunch" would find nothing in inbox().
            for (int i = 0; i < all.size() && i < mail.size(); ++i)
                if (all[i].id() == call.account.id())
                    for (const Mail& m : mail[i])
                        if (call.query.isEmpty() || m.subject.contains(call.query))
                            rows << summary(all[i].id(), m);
            return model::MailPage(rows, false, 7);
        };
        // Each account has the same three folders. Their order counts: the banner test takes the
        // folder at index 1 as Sent, and the Delete key test expects a move to the path Trash.
        gateway.autoFolders = [](const test::GatewayCall& call) {
            return QList<model::MailFolder>{
                model::MailFolder(call.account.id(), QStringLiteral("INBOX"), QStringLiteral("Inbox"),
                                  model::FolderKind::inbox),
                model::MailFolder(call.account.id(), QStringLiteral("Sent"), QStringLiteral("Sent"),
                                  model::FolderKind::sent),
                model::MailFolder(call.account.id(), QStringLiteral("Trash"), QStringLiteral("Trash"),
                                  model::FolderKind::trash)};
        };
        for (int i = 0; i < accounts; ++i)
            test::run(
                vault.add(i < addresses.size() ? addresses[i] : QStringLiteral("user%1@vostel.test").arg(i),
                          QString(), QStringLiteral("pw")));
        ui::MailHomeSurfaces surfaces;
        // Stands in for the usual way the home screen makes its compact surface, so that the
        // fixture can keep a pointer to the layout and attach the model check before any test acts
        // on it.
        surfaces.compact = [this](ui::MailHome& h) -> QWidget* {
            layout = new ui::CompactMailLayout(h);
            // Every change of the rows is checked against the item model rules as it happens.
            auto* rows = layout->messageList()->model();
            // The model is the tester's parent, so the two are deleted together. In Fatal mode the
            // first broken model rule ends the test process on the spot, with the offending change
            // still on the stack.
            new QAbstractItemModelTester(rows, QAbstractItemModelTester::FailureReportingMode::Fatal, rows);
            return layout;
        };
        // The theme callback is empty: choosing a theme in the page changes nothing here, and
        // tests that need another theme call applyTheme themselves.
        home = new ui::MailHome(
            controller, alerts, host, ui::ThemeMode::light, [](ui::ThemeMode) {}, std::move(surfaces),
            &window);
        resize(width, 820);
        // isVisible() is true just for widgets whose ancestors are shown too, so without this the
        // visibility checks in the tests would be false throughout.
        window.show();
        // The first listing has to finish before a test taps rows or counts gateway calls; a late
        // one would move rows and spoil the counts.
        spinUntil([&] { return controller.initialized() && !controller.loading(); });
        drain();
    }
    ~Compact() { ui::setPresentation(ui::Presentation::desktop); }
    void resize(int width, int height = 820) {
        // The home screen is a plain child and no layout in the window stretches it, so both get
        // the new size. The drain lets the resize and layout events take effect before the caller
        // measures anything.
        window.resize(width, height);
        home->resize(width, height);
        drain(2);
    }
    ui::CompactMessageList* list() const { return layout->messageList(); }
    // Answers the reader's pending read of the opened message with a plain body.
    void answerRead(const QString& body) {
        // Returns quietly when no read is waiting; front() on an empty queue would be undefined.
        if (gateway.reads.empty())
            return;
        // The body is built for the message the controller has open, so one must be open whenever
        // a read is queued: the optional is dereferenced without a check.
        gateway.reads.front().complete(
            model::MessageBody(*controller.openedSummary(), body, {}, false, std::nullopt));
        gateway.reads.pop_front();
    }
    // Looks the index up afresh on each call, because a QModelIndex kept across a refresh or a
    // move may point at the wrong row.
    QModelIndex row(int i) const { return list()->model()->index(i, 0); }
    QPoint rowCentre(int i) const { return list()->listView()->visualRect(row(i)).center(); }
    // Asks the delegate for the star's place instead of repeating its measurements, so a change in
    // the row design does not break the star tests. The result is in viewport coordinates, as
    // tap() expects.
    QPoint starCentre(int i) const {
        return ui::ConversationDelegate::starRect(list()->listView()->visualRect(row(i))).center();
    }
    // A press and a release 20 ms later at the same point, short enough not to count as a long
    // press. Item views receive the mouse through their viewport, so the events go there and not
    // to the view itself.
    void tap(const QPoint& at) {
        QWidget* viewport = list()->listView()->viewport();
        QTest::mousePress(viewport, Qt::LeftButton, {}, at);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, at, 20);
        drain();
    }
};

// Three unrelated messages, newest first, so row i is entry i. Tests lean on the details: row 0 is
// unread, unstarred and has an attachment, row 1 is seen and starred, row 2 is seen and unstarred.
QList<Mail> inbox() {
    return {{"Quarterly numbers", "Ada", 3, false, false, true},
            {"Lunch on Friday?", "Grace", 2, true, true},
            {"Welcome aboard", "Linus", 1, true}};
}

// A press, a drag down by `distance` in steps and a release on `target`.
void pull(QWidget* target, int distance) {
    // Starts near the top edge, so that there is room for the drag below it.
    const QPoint start(target->width() / 2, 20);
    QTest::mousePress(target, Qt::LeftButton, {}, start);
    // Moves in steps of 10 as a hand would: a distance of 30 gives moves at 10, 20 and 30, and 120
    // gives twelve. A single jump would not exercise code that follows the pull as it grows.
    for (int y = 10; y <= distance; y += 10) {
        // The event is made by hand so that it says the left button is held during the move. The
        // changed button is NoButton, since a move itself presses nothing.
        QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(0, y)),
                         target->mapToGlobal(QPointF(start + QPoint(0, y))), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(target, &move);
    }
    QTest::mouseRelease(target, Qt::LeftButton, {}, start + QPoint(0, distance));
    drain();
}

} // namespace

// Checks both sides of the exact limit, 1100 and 1099, and one width well away on each side, with
// a fresh page per width so that no state carries over.
TEST(CompactMailLayout, ElevenHundredPixelsIsWideAndOneLessIsNarrow) {
    struct Case {
        int width;
        bool wide;
    };
    for (const Case& c : {Case{1100, true}, Case{1099, false}, Case{1400, true}, Case{420, false}}) {
        Compact page(1, c.width, {inbox()});
        // If the home screen had chosen another view, the checks below would be about a layout
        // that is not on screen, so the test stops here.
        ASSERT_EQ(page.home->currentView(), QStringLiteral("compact"));
        SCOPED_TRACE(c.width);
        EXPECT_EQ(page.layout->wide(), c.wide);
        EXPECT_EQ(page.layout->brandMark()->isVisible(), c.wide);
        EXPECT_EQ(page.layout->foldersButton()->isVisible(), !c.wide);
        EXPECT_EQ(page.layout->folderNavigation()->isVisible(), c.wide);
        EXPECT_EQ(page.layout->reader()->isVisible(), c.wide);
        if (c.wide) {
            EXPECT_EQ(page.layout->folderNavigation()->width(), ui::CompactMailLayout::folderWidth);
            // List and reader share the rest 4 : 6.
            const double share =
                double(page.list()->width()) / (page.list()->width() + page.layout->reader()->width());
            // 400 pixels of list beside 600 of reader give exactly 0.4; 0.38 to 0.42 passes, which
            // leaves room for whole-pixel rounding.
            EXPECT_NEAR(share, 0.4, 0.02);
        }
    }
    // Crossing the line switches the mode and keeps the search.
    Compact page(1, 1100, {inbox()});
    page.layout->searchButton()->click();
    // The text is set without pressing Return, so what has to survive the resize is the field's
    // own content and the open search, not just a query the controller holds.
    page.list()->searchField()->setText(QStringLiteral("Lunch"));
    page.resize(900);
    EXPECT_FALSE(page.layout->wide());
    EXPECT_TRUE(page.list()->searching());
    EXPECT_EQ(page.list()->searchField()->text(), QStringLiteral("Lunch"));
}

// Covers the one-pane behaviour, where list and reader take turns, and then the wide one, where
// they stand side by side and there is nothing to go back from.
TEST(CompactMailLayout, NarrowWithAMessageOpenHidesTheButtonAndBackReturnsToTheList) {
    Compact page(1, 600, {inbox()});
    EXPECT_TRUE(page.layout->newMessageButton()->isVisible());
    EXPECT_EQ(page.layout->bodyMode(), QStringLiteral("list"));
    page.tap(page.rowCentre(0));
    // The message counts as open before its body arrives. The read is left unanswered on purpose
    // here, as the switch to the reader must not wait for it.
    ASSERT_TRUE(spinUntil([&] { return page.controller.openedSummary().has_value(); }));
    drain();
    EXPECT_EQ(page.layout->bodyMode(), QStringLiteral("reader"));
    EXPECT_FALSE(page.layout->newMessageButton()->isVisible());
    EXPECT_FALSE(page.list()->isVisible());
    EXPECT_TRUE(page.layout->reader()->isVisible());

    // The key goes to the layout itself, so the result does not depend on which child has the
    // focus.
    QTest::keyClick(page.layout, Qt::Key_Escape);
    drain();
    EXPECT_FALSE(page.controller.openedSummary().has_value());
    EXPECT_EQ(page.layout->bodyMode(), QStringLiteral("list"));
    EXPECT_TRUE(page.layout->newMessageButton()->isVisible());
    // With the list shown, back is not the page's to handle.
    EXPECT_FALSE(page.layout->back());

    // Wide: the button stays while a message is open and back does nothing to it.
    Compact wide(1, 1200, {inbox()});
    wide.tap(wide.rowCentre(0));
    ASSERT_TRUE(spinUntil([&] { return wide.controller.openedSummary().has_value(); }));
    drain();
    EXPECT_TRUE(wide.layout->newMessageButton()->isVisible());
    EXPECT_FALSE(wide.layout->back());
    EXPECT_TRUE(wide.controller.openedSummary().has_value());
}

TEST(CompactMailLayout, AllInboxesOnlyWithSeveralAccounts) {
    // With one account its folders are shown straight away, so the list has a real folder title,
    // the address is in the bar and a combined entry would be pointless.
    Compact one(1, 1200, {inbox()});
    EXPECT_EQ(one.layout->folderNavigation()->item(QStringLiteral("All inboxes")), nullptr);
    EXPECT_EQ(one.layout->titleLabel()->text(), QStringLiteral("Inbox"));
    EXPECT_TRUE(one.layout->accountLine()->isVisible());
    ASSERT_NE(one.layout->folderNavigation()->item(QStringLiteral("Sent")), nullptr);
    EXPECT_TRUE(one.layout->folderNavigation()->item(QStringLiteral("Inbox"))->isChecked());

    Compact two(2, 1200, {inbox(), {{"Hello", "Zed", 9}}});
    // No active account is what the combined view means for the controller. The checks below rest
    // on starting there.
    ASSERT_FALSE(two.controller.activeAccountId().has_value());
    QPushButton* all = two.layout->folderNavigation()->item(QStringLiteral("All inboxes"));
    ASSERT_NE(all, nullptr);
    EXPECT_TRUE(all->isChecked());
    EXPECT_EQ(two.layout->titleLabel()->text(), QStringLiteral("All inboxes"));
    EXPECT_FALSE(two.layout->accountLine()->isVisible());
    // Folders belong to an account, so in the combined view the navigation shows this hint.
    EXPECT_EQ(two.layout->folderNavigation()->note(),
              QStringLiteral("Select an account to browse its folders."));
    EXPECT_EQ(two.list()->searchField()->placeholderText(), QStringLiteral("Search all inboxes"));
}

TEST(CompactMailLayout, CountLineOnlyForConversationsOfTwoAndAccountLineOnlyInTheCombinedView) {
    // uid 1 carries the Message-ID the reply refers to.
    Mail original{"Plans", "Grace", 1, true};
    QList<Mail> threaded = {
        {"Re: Plans", "Ada", 2, true, false, false, {}}, original, {"Solo", "Linus", 5, true}};
    // The page starts without mail because the reply must name the original's Message-ID, which
    // contains the account id, and that id is known only once the account has been added.
    Compact page(2, 1200, {{}, {}});
    const auto accounts = page.controller.accounts();
    // summary() gives the same Message-ID here as it will when the gateway lists the original, so
    // the reference is certain to match.
    const QString root = summary(accounts[0].id(), original).messageId();
    threaded[0].references = {root};
    // The original is in the same listing as its reply, so both halves of the conversation are in
    // view. The second account gets one message, which makes the combined view span two accounts.
    page.mail = {threaded, {{"Other", "Zed", 9}}};
    test::run(page.controller.refresh());
    drain();
    auto* model = page.list()->model();
    // Four messages make three conversations: "Re: Plans" with "Plans", then "Solo", then "Other".
    ASSERT_EQ(model->threads().size(), 3); // the reply and its original are one conversation
    // The rows are not checked in a fixed order. Each expectation is worked out from the thread at
    // that row: a count line for the conversation of two and an empty string for single messages.
    for (int i = 0; i < 3; ++i) {
        const auto& thread = model->threads()[i];
        SCOPED_TRACE(thread.latest().subject().toStdString());
        const QString count = page.row(i).data(Role::countLineRole).toString();
        EXPECT_EQ(count,
                  thread.messages().size() == 2 ? QStringLiteral("2 messages in this view") : QString());
        // Combined view with two accounts: every row names its account.
        EXPECT_EQ(page.row(i).data(Role::accountLineRole).toString(),
                  page.controller.accountFor(thread.latest().key().accountId())->email());
    }
    // One account chosen: no account line.
    test::run(page.controller.chooseAccount(accounts[0].id()));
    drain();
    for (int i = 0; i < model->threads().size(); ++i)
        EXPECT_TRUE(page.row(i).data(Role::accountLineRole).toString().isEmpty());

    // A single account in the combined sense (no second account): no account line either.
    Compact one(1, 1200, {inbox()});
    EXPECT_TRUE(one.row(0).data(Role::accountLineRole).toString().isEmpty());
    // Screen readers hear what the row shows: unread, sender, subject, date, attachment, star (the
    // account only where rows show it); no role is faked in the description.
    const auto dateOf = [&](int row) { return one.row(row).data(ui::dateTextRole).toString(); };
    // The expected date is read from the model because the fixture dates messages relative to now;
    // the check is about the order and wording of the parts. Row 0 is unread with an attachment,
    // while row 1 is seen and starred, so it starts with the sender.
    EXPECT_EQ(one.row(0).data(Qt::AccessibleTextRole).toString(),
              QStringLiteral("Unread, Ada, Quarterly numbers, %1, has attachments").arg(dateOf(0)));
    EXPECT_EQ(one.row(1).data(Qt::AccessibleTextRole).toString(),
              QStringLiteral("Grace, Lunch on Friday?, %1, starred").arg(dateOf(1)));
    EXPECT_EQ(one.row(0).data(Qt::AccessibleDescriptionRole).toString(), QString());
    // The model ends with a closing row that is not a conversation. Code that walks the
    // conversations has to stop at their own count and not at rowCount().
    const int tail = one.layout->messageList()->model()->rowCount() - 1;
    EXPECT_EQ(one.row(tail).data(Qt::AccessibleTextRole).toString(), QStringLiteral("End of list"));
}

TEST(CompactMailLayout, TheAccountAddressIsCutToTheBarAtEveryWidth) {
    const QString address = QStringLiteral("margaret.hamilton.flight.software@vostel.test");
    // The long address belongs to the only account, so it is the one in the account line.
    Compact page(1, 1000, {inbox()}, {address});
    const QLabel* line = page.layout->accountLine();
    const QString ellipsis(QChar(0x2026));
    struct Case {
        int width;
        bool whole;
    };
    // Narrowing cuts it, widening again shows it whole.
    for (const Case& c :
         {Case{1000, true}, Case{340, false}, Case{800, true}, Case{360, false}, Case{1300, true}}) {
        page.resize(c.width);
        SCOPED_TRACE(c.width);
        // Compares the text itself, since a label whose text is merely clipped when painted would
        // still report the whole address.
        EXPECT_EQ(line->text() == address, c.whole) << line->text().toStdString();
        if (!c.whole) {
            EXPECT_TRUE(line->text().endsWith(ellipsis)) << line->text().toStdString();
            // Without its last character, the ellipsis, the text must be the beginning of the
            // address: it is cut at the end and not in the middle.
            EXPECT_TRUE(address.startsWith(line->text().chopped(1)));
        }
        // Measured with the label's own font, so the text that is left really fits and is not
        // clipped a second time.
        EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width());
        // The tooltip keeps the whole address in both cases, so a cut one can still be read.
        EXPECT_EQ(line->toolTip(), address);
    }
    // The address never decides how narrow the page may be.
    EXPECT_LE(line->minimumSizeHint().width(), 0);
    page.resize(360);
    Compact shortAddress(1, 360, {inbox()});
    // Two pages of the same size that differ just in the length of the address must have the same
    // minimum width; any difference would come from the address.
    EXPECT_EQ(page.layout->minimumSizeHint().width(), shortAddress.layout->minimumSizeHint().width());
}

TEST(CompactMailLayout, ALongFolderNameIsCutAndNeverHoldsTheBarOpen) {
    Compact page(1, 360, {inbox()});
    // A second page still showing "Inbox", used as the measure for the minimum width.
    Compact shortName(1, 360, {inbox()});
    const QString name = QStringLiteral("Receipts and invoices from the quarterly supplier review 2026");
    // The made-up folder lists no mail, so the title is the part that differs and the rows play no
    // role.
    page.gateway.autoList = [](const test::GatewayCall&) { return model::MailPage({}, false, 7); };
    const QString id = page.controller.accounts().first().id();
    auto choosing =
        page.controller.chooseFolder(model::MailFolder(id, name, name, model::FolderKind::custom));
    test::run(std::move(choosing));
    test::drain();
    const QLabel* title = page.layout->titleLabel();
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026))) << title->text().toStdString();
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->contentsRect().width());
    // Same minimum as the page with the short title, so the long name puts no demand on the bar.
    EXPECT_EQ(page.layout->minimumSizeHint().width(), shortName.layout->minimumSizeHint().width());
    page.resize(1300);
    EXPECT_EQ(title->text(), name) << "whole again when there is room";
}

// A star must reach the view as a change of one row. A reset or a row removed and put back would
// lose the scroll position and the focused row.
TEST(CompactMailLayout, AStarChangesOnlyItsRow) {
    Compact page(1, 1200, {inbox()});
    auto* rows = page.list()->model();
    // Counts conversations and not rows, as the model has a closing row too.
    ASSERT_EQ(rows->conversationCount(), 3);
    const bool before = rows->thread(2).latest().starred();
    // The spies are attached after the first load, so they record nothing but what the tap causes.
    QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
    QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(rows, &QAbstractItemModel::dataChanged);
    page.tap(page.starCentre(2));
    ASSERT_TRUE(spinUntil([&] { return rows->thread(2).latest().starred() != before; }));
    // The star changes before the write is over. Waiting for the pending keys to clear also
    // catches the later signals, when the row stops being marked as busy.
    ASSERT_TRUE(spinUntil([&] { return page.controller.pendingKeys().isEmpty(); }));
    drain();
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    // The loop below would pass without checking anything if no change had been recorded.
    ASSERT_FALSE(changes.isEmpty());
    for (const QList<QVariant>& change : changes) {
        // The first two arguments of dataChanged are the top left and bottom right index. With
        // both in row 2, the signal covers that row alone.
        EXPECT_EQ(change[0].toModelIndex().row(), 2);
        EXPECT_EQ(change[1].toModelIndex().row(), 2);
    }
    EXPECT_EQ(page.row(2).data(Role::starredRole).toBool(), !before);
}

TEST(CompactMailLayout, StarButtonIsDisabledWhileItsChangeIsInFlight) {
    Compact page(1, 1200, {inbox()});
    // From here a write stays in gateway.writes until the test completes it, which holds the page
    // in the state between tap and answer.
    page.gateway.autoWrite = nullptr; // writes now wait for the test
    page.tap(page.starCentre(0));
    ASSERT_EQ(page.gateway.writes.size(), 1u);
    EXPECT_EQ(page.gateway.writes.front().call.op, QStringLiteral("setStarred"));
    // Row 0 starts unstarred, so the request is to set the star.
    EXPECT_TRUE(page.gateway.writes.front().call.flag);
    EXPECT_TRUE(page.row(0).data(Role::pendingRole).toBool());
    // Being busy belongs to one message; the other rows stay usable.
    EXPECT_FALSE(page.row(1).data(Role::pendingRole).toBool());
    // A second press while it runs does nothing.
    page.tap(page.starCentre(0));
    // A second request sent now could arrive out of order and leave the star opposite to what the
    // row shows.
    EXPECT_EQ(page.gateway.count(QStringLiteral("setStarred")), 1);
    // The star press does not open the message.
    EXPECT_EQ(page.gateway.count(QStringLiteral("read")), 0);
    // The write is completed before it leaves the queue; popping it first would destroy the object
    // being answered.
    page.gateway.writes.front().complete();
    page.gateway.writes.pop_front();
    ASSERT_TRUE(spinUntil([&] { return !page.row(0).data(Role::pendingRole).toBool(); }));
}

// The text for an empty list is chosen by rank: an active search comes first, then the filter,
// then the plain folder text. Each step below removes the reason with the highest rank and expects
// the next one.
TEST(CompactMailLayout, EmptyStatesFollowTheirOrder) {
    Compact page(1, 1200, {inbox()});
    auto empty = [&] { return page.list()->emptyText(); };
    // The filter is set before the mail is emptied, so that the empty list already has a filter to
    // explain it.
    test::run(page.controller.setFilter(model::MailFilter::unread));
    page.mail = {{}};
    test::run(page.controller.refresh());
    drain();
    EXPECT_EQ(page.list()->body(), QStringLiteral("empty"));
    EXPECT_EQ(empty().title, QStringLiteral("No unread messages"));
    EXPECT_EQ(empty().message, QStringLiteral("Pull down to refresh your mail."));
    // A search with a filter set and no result.
    test::run(page.controller.submitSearch(QStringLiteral("nothing")));
    drain();
    // The filter is still on during the search, so "No matching messages" shows that the search
    // outranks it and not that the filter was lost.
    EXPECT_EQ(page.controller.filter(), model::MailFilter::unread);
    EXPECT_EQ(empty().title, QStringLiteral("No matching messages"));
    // emptyText() is the choice and emptyState() the widget on screen; both have to agree.
    EXPECT_EQ(page.list()->emptyState()->title(), QStringLiteral("No matching messages"));
    test::run(page.controller.submitSearch(QString()));
    test::run(page.controller.setFilter(model::MailFilter::starred));
    drain();
    EXPECT_EQ(empty().title, QStringLiteral("No starred messages"));
    test::run(page.controller.setFilter(model::MailFilter::all));
    drain();
    EXPECT_EQ(empty().title, QStringLiteral("This folder is empty"));
    EXPECT_EQ(empty().icon, QStringLiteral("mark_email_read"));
}

// Two ways to leave the search that must not be mixed up: the search button just hides the field
// and leaves the results narrowed, while the close button also ends the search and brings back the
// full list.
TEST(CompactMailLayout, HidingTheSearchKeepsItAndCloseSearchClearsIt) {
    Compact page(1, 1200, {inbox()});
    page.layout->searchButton()->click();
    ASSERT_TRUE(page.list()->searching());
    EXPECT_EQ(page.list()->searchField()->placeholderText(), QStringLiteral("Search this folder"));
    QTest::keyClicks(page.list()->searchField(), QStringLiteral("Lunch"));
    QTest::keyClick(page.list()->searchField(), Qt::Key_Return);
    // Waits for the query and for the end of loading, since the query alone may be set while the
    // old rows are still shown.
    ASSERT_TRUE(spinUntil(
        [&] { return page.controller.query() == QStringLiteral("Lunch") && !page.controller.loading(); }));
    drain();
    // Of the three subjects in inbox() one contains "Lunch".
    EXPECT_EQ(page.list()->model()->threads().size(), 1);

    page.layout->searchButton()->click();
    drain();
    EXPECT_FALSE(page.list()->searching());
    // The list is still narrowed, so the query has to stay as well; otherwise the next refresh
    // would silently bring back all the mail.
    EXPECT_EQ(page.controller.query(), QStringLiteral("Lunch"));
    EXPECT_EQ(page.list()->model()->threads().size(), 1);
    page.layout->searchButton()->click();
    EXPECT_EQ(page.list()->searchField()->text(), QStringLiteral("Lunch"));

    page.list()->closeSearchButton()->click();
    ASSERT_TRUE(spinUntil([&] { return page.controller.query().isEmpty() && !page.controller.loading(); }));
    drain();
    EXPECT_FALSE(page.list()->searching());
    EXPECT_TRUE(page.list()->searchField()->text().isEmpty());
    EXPECT_EQ(page.list()->model()->threads().size(), 3);
}

// Three rows do not fill the view, so there is nothing to scroll. The pull has to be recognised
// from the mouse movement and not from a scroll bar reaching its end.
TEST(CompactMailLayout, PullingDownRefreshesAlsoWhenTheListIsShort) {
    Compact page(1, 1200, {inbox()});
    ASSERT_EQ(page.list()->body(), QStringLiteral("list"));
    // With one account in its own folder a refresh is one "list" call, so a pull that works raises
    // the count by exactly one.
    const int before = page.gateway.count(QStringLiteral("list"));
    // A short pull is not enough.
    pull(page.list()->listView()->viewport(), 30);
    EXPECT_EQ(page.gateway.count(QStringLiteral("list")), before);
    pull(page.list()->listView()->viewport(), 120);
    EXPECT_EQ(page.gateway.count(QStringLiteral("list")), before + 1);
    // The drag starts on top of a row, and its release must not be taken for a tap that opens the
    // message.
    EXPECT_EQ(page.gateway.count(QStringLiteral("read")), 0);

    // The empty state can be pulled too.
    page.mail = {{}};
    test::run(page.controller.refresh());
    drain();
    ASSERT_EQ(page.list()->body(), QStringLiteral("empty"));
    // Counted again, because the refresh above made a listing of its own.
    const int emptyBefore = page.gateway.count(QStringLiteral("list"));
    // The empty state has its own scroll area with its own viewport, so the pull has to work there
    // separately from the list view.
    auto* emptyPage = page.list()->findChild<QScrollArea*>(QStringLiteral("emptyPage"));
    ASSERT_NE(emptyPage, nullptr);
    pull(emptyPage->viewport(), 120);
    EXPECT_EQ(page.gateway.count(QStringLiteral("list")), emptyBefore + 1);
}

TEST(CompactMailLayout, LongPressOpensTheMessageActions) {
    Compact page(1, 600, {inbox()});
    QWidget* viewport = page.list()->listView()->viewport();
    // The button stays down while the events run, until the timer of the long press opens the
    // sheet. A tap() would release too early.
    QTest::mousePress(viewport, Qt::LeftButton, {}, page.rowCentre(1));
    ASSERT_TRUE(spinUntil([&] { return !ui::BottomSheet::openSheets(page.layout).isEmpty(); }, 2000));
    // The release comes after the sheet has opened, which is the moment a row could still take it
    // for a click and open the message behind the sheet.
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, page.rowCentre(1));
    drain();
    EXPECT_EQ(page.gateway.count(QStringLiteral("read")), 0); // the long press does not open it
    ui::BottomSheet* sheet = ui::BottomSheet::openSheets(page.layout).first();
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("sheetHeading"))->text(),
              QStringLiteral("Lunch on Friday?"));
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("sheetSubheading"))->text(),
              QStringLiteral("user0@vostel.test"));
    QStringList rows;
    QPushButton* markUnread = nullptr;
    for (auto* b : sheet->findChildren<QPushButton*>(QStringLiteral("sheetRow"))) {
        rows << b->accessibleName();
        if (b->accessibleName() == QStringLiteral("Mark unread"))
            markUnread = b;
    }
    // The message in row 1 is seen, so the first action is "Mark unread". The comparison also
    // fixes the order and rules out further rows.
    EXPECT_EQ(rows, (QStringList{"Mark unread", "Move to folder", "Move to Trash"}));
    ASSERT_NE(markUnread, nullptr);
    markUnread->click();
    ASSERT_TRUE(spinUntil([&] { return page.gateway.count(QStringLiteral("setSeen")) == 1; }));
    // The false flag asks the gateway to clear the seen mark.
    EXPECT_FALSE(page.gateway.calls.back().flag);
    EXPECT_TRUE(ui::BottomSheet::openSheets(page.layout).isEmpty());
}

TEST(CompactMailLayout, RowKeysStarMarkTrashAndOpenTheActions) {
    Compact page(1, 600, {inbox()});
    QListView* view = page.list()->listView();
    view->setFocus();
    // The keys act on the view's current row, so one has to be set before the first key.
    view->setCurrentIndex(page.row(0)); // "Quarterly numbers": unread, not starred
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        const char* op; // the gateway call it makes, empty for none
        bool flag;
    };
    // The order matters, as each case starts from what the one before left behind. The row begins
    // unread: U makes it read, Shift+U unread again, and the second Shift+U then has nothing to
    // change. Delete comes last because it takes the message away.
    const Case cases[] = {
        {"S stars", Qt::Key_S, Qt::NoModifier, "setStarred", true},
        {"U marks read", Qt::Key_U, Qt::NoModifier, "setSeen", true},
        {"Shift+U marks unread", Qt::Key_U, Qt::ShiftModifier, "setSeen", false},
        {"Shift+U on an unread row does nothing", Qt::Key_U, Qt::ShiftModifier, "", false},
        {"Delete moves to Trash", Qt::Key_Delete, Qt::NoModifier, "move", false},
    };
    for (const Case& c : cases) {
        // The number of calls so far is also the index of the next one, so calls[before] is the
        // first call the key made, even if a listing follows it.
        const auto before = page.gateway.calls.size();
        QTest::keyClick(view, c.key, c.mods);
        ASSERT_TRUE(spinUntil([&] { return page.controller.pendingKeys().isEmpty(); }));
        drain();
        // An empty op stands for a key that must not reach the gateway, so the number of calls has
        // to stay the same.
        if (*c.op == 0) {
            EXPECT_EQ(page.gateway.calls.size(), before) << c.name;
            continue;
        }
        ASSERT_GT(page.gateway.calls.size(), before) << c.name;
        const test::GatewayCall& call = page.gateway.calls[before];
        EXPECT_EQ(call.op, QString::fromLatin1(c.op)) << c.name;
        if (call.op == QLatin1String("move"))
            EXPECT_EQ(call.folder, QStringLiteral("Trash"));
        else
            EXPECT_EQ(call.flag, c.flag) << c.name;
    }
    // The menu key and Shift+F10 open the focused row's actions.
    view->setCurrentIndex(page.row(0));
    // The modifiers are wrapped in Qt::KeyboardModifiers so that both pairs have the same type,
    // which the braced list needs.
    for (auto [key, mods] : {std::pair{Qt::Key_Menu, Qt::KeyboardModifiers(Qt::NoModifier)},
                             std::pair{Qt::Key_F10, Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
        QTest::keyClick(view, key, mods);
        ASSERT_TRUE(spinUntil([&] { return !ui::BottomSheet::openSheets(page.layout).isEmpty(); }));
        ui::BottomSheet* sheet = ui::BottomSheet::openSheets(page.layout).first();
        EXPECT_EQ(sheet->objectName(), QStringLiteral("messageActions"));
        sheet->done(ui::BottomSheet::dismissed);
        drain();
        // Someone working with the keyboard would otherwise have to find the way back to the list
        // after each sheet. The second key also depends on it, as a real key press goes to the
        // focused widget.
        EXPECT_TRUE(view->hasFocus()) << "the keyboard is back on the list";
    }
}

TEST(CompactMailLayout, TheDrawerClosesBeforeItsActionRuns) {
    Compact page(1, 700, {inbox()});
    page.layout->foldersButton()->click();
    ASSERT_TRUE(page.layout->drawerOpen());
    ui::FolderNavigation* drawer = page.layout->drawerNavigation();
    ASSERT_TRUE(drawer->isVisible());
    // The navigation sits inside the drawer's panel, and it is the panel that has the fixed width.
    EXPECT_EQ(drawer->parentWidget()->width(), ui::CompactMailLayout::drawerWidth);
    drawer->item(QStringLiteral("Sent"))->click();
    // Checked straight after click(), with no events run in between: the drawer has to be closed
    // within the click itself, while the change of folder may finish later.
    EXPECT_FALSE(page.layout->drawerOpen());
    ASSERT_TRUE(spinUntil([&] { return page.controller.folderPath() == QStringLiteral("Sent"); }));
    // Escape closes an open drawer without leaving.
    page.layout->foldersButton()->click();
    // Sent to the widget that has the focus, as a real key would be, so this also needs the focus
    // to be somewhere the drawer can see the key from.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(page.layout->drawerOpen());
}

TEST(CompactMailLayout, BannersFollowTheController) {
    Compact page(1, 1200, {inbox()});
    // The write now fails with a message of its own, which has to reach the notice line unchanged.
    page.gateway.autoWrite = [](const test::GatewayCall&) {
        throw model::MailFailure(QStringLiteral("Flag refused."));
    };
    page.tap(page.starCentre(1));
    ASSERT_TRUE(spinUntil([&] { return page.controller.notice().has_value(); }));
    drain();
    // A problem with messages on screen is a line in the error colour, not the empty state.
    EXPECT_EQ(page.list()->body(), QStringLiteral("list"));
    EXPECT_TRUE(page.list()->noticeLabel()->isVisible());
    EXPECT_EQ(page.list()->noticeLabel()->text(), QStringLiteral("Flag refused."));
    EXPECT_FALSE(page.list()->statusBanner()->isVisible());
    EXPECT_FALSE(page.list()->attentionBanner()->isVisible());

    // Writes succeed again, so the move below ends in a status message and not in a second notice.
    page.gateway.autoWrite = [](const test::GatewayCall&) {};
    // Index 1 is Sent in the order the fixture's folder answer gives.
    const auto sent = page.controller.currentFolders()[1];
    test::run(page.controller.moveMessage(page.list()->model()->threads()[0].latest(), sent));
    drain();
    ASSERT_TRUE(page.controller.status().has_value());
    EXPECT_TRUE(page.list()->statusBanner()->isVisible());
    EXPECT_EQ(page.list()->statusLabel()->text(), *page.controller.status());
    page.list()->dismissButton()->click();
    drain();
    // Dismissing has to clear the status in the controller. Hiding just the banner would let it
    // return at the next update.
    EXPECT_FALSE(page.controller.status().has_value());
    EXPECT_FALSE(page.list()->statusBanner()->isVisible());
}

namespace {

// How many pixels of `image` are within `tolerance` of `colour` in each channel (transparent ones never).
int pixelsNear(const QImage& image, const QColor& colour, int tolerance = 2) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Half transparent pixels are left out, since their colour is a blend at an edge. With
            // a tolerance of 2 a red of 100 matches 98 to 102, which absorbs rounding in drawing.
            if (c.alpha() == 255 && std::abs(c.red() - colour.red()) <= tolerance &&
                std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance)
                n++;
        }
    return n;
}

// Puts the light theme back however a test ends.
struct LightAfterwards {
    ~LightAfterwards() { ui::applyTheme(qApp, ui::Brightness::light); }
};

} // namespace

// Widgets that work out colours or tinted icons once, when they are built, would keep the old
// theme. So the surfaces are made visible in light first, switched to dark and then compared pixel
// by pixel.
TEST(CompactMailLayout, AThemeChangeWhileShownRecoloursThePage) {
    // Declared before the page, so it is destroyed after it: the theme goes back to light when the
    // page is gone, also when an ASSERT leaves the test early.
    LightAfterwards restore;
    ui::applyTheme(qApp, ui::Brightness::light);
    Compact page(2, 700, {inbox(), {{"Hello", "Zed", 9}}});
    // The second account cannot be listed (the attention banner) and a move leaves a status banner.
    const QString failing = page.controller.accounts()[1].id();
    // A copy of the fixture's answer, so that the first account still lists its mail while the
    // second one fails.
    auto list = page.gateway.autoList;
    page.gateway.autoList = [list, failing](const test::GatewayCall& call) {
        if (call.account.id() == failing)
            throw model::MailFailure(QStringLiteral("Sign in again."));
        return list(call);
    };
    test::run(page.controller.refresh());
    const auto moved = page.list()->model()->threads()[0].latest();
    test::run(page.controller.moveMessage(
        moved, model::MailFolder(moved.key().accountId(), QStringLiteral("Sent"), QStringLiteral("Sent"),
                                 model::FolderKind::sent)));
    drain();
    ASSERT_TRUE(page.list()->attentionBanner()->isVisible());
    ASSERT_TRUE(page.list()->statusBanner()->isVisible());
    page.layout->foldersButton()->click(); // the drawer stays open across the change
    ASSERT_TRUE(page.layout->drawerOpen());
    // Kept as a copy and not as a reference, because the light colours are needed after the
    // switch, when currentScheme() describes the dark theme.
    const ui::ColorScheme light = ui::currentScheme();

    ui::applyTheme(qApp, ui::Brightness::dark);
    drain();
    test::pump(20);
    const ui::ColorScheme& dark = ui::currentScheme();
    // If both themes had the same surface, the colour checks below could pass without anything
    // being redrawn.
    ASSERT_NE(dark.surface, light.surface);

    struct Case {
        const char* what;
        QWidget* widget;
        QColor colour;
    };
    // The coloured surface is the panel around the navigation, not the navigation itself.
    QWidget* drawerPanel = page.layout->drawerNavigation()->parentWidget();
    QPushButton* allInboxes = page.layout->drawerNavigation()->item(QStringLiteral("All inboxes"));
    ASSERT_NE(allInboxes, nullptr);
    for (const Case& c : {Case{"floating button", page.layout->newMessageButton(), dark.primaryContainer},
                          Case{"attention banner", page.list()->attentionBanner(), dark.errorContainer},
                          Case{"status banner", page.list()->statusBanner(), dark.secondaryContainer},
                          Case{"drawer panel", drawerPanel, dark.surfaceContainerLow},
                          Case{"selected navigation row", allInboxes, dark.secondaryContainer}}) {
        SCOPED_TRACE(c.what);
        const QImage image = c.widget->grab().toImage();
        // A third of the area is enough to show that the background has the new colour: a 60 by 60
        // widget needs more than 1200 matching pixels. Text, icons and rounded corners take up the
        // rest.
        EXPECT_GT(pixelsNear(image, c.colour), image.width() * image.height() / 3);
    }
    // Icons are tinted for the new theme.
    struct IconCase {
        const char* what;
        QIcon icon;
        QColor colour;
    };
    for (const IconCase& c :
         {IconCase{"search", page.layout->searchButton()->icon(), dark.onSurfaceVariant},
          IconCase{"folders", page.layout->foldersButton()->icon(), dark.onSurfaceVariant},
          IconCase{"dismiss", page.list()->dismissButton()->icon(), dark.onSecondaryContainer},
          IconCase{"floating button", page.layout->newMessageButton()->icon(), dark.onPrimaryContainer}}) {
        SCOPED_TRACE(c.what);
        const QImage image = c.icon.pixmap(QSize(24, 24)).toImage();
        // An icon is mostly transparent with thin strokes, so a handful of solid pixels in the new
        // tint is already proof.
        EXPECT_GT(pixelsNear(image, c.colour), 8);
        // Not one pixel may keep the light theme's icon colour, which catches an icon that was
        // left as it was.
        EXPECT_EQ(pixelsNear(image, light.onSurfaceVariant), 0);
    }
    // The page still works after the change.
    EXPECT_TRUE(page.layout->drawerOpen());
    // The navigation may have been rebuilt for the new theme, so the row is looked up again
    // instead of using the earlier pointer.
    page.layout->drawerNavigation()->item(QStringLiteral("All inboxes"))->click();
    EXPECT_FALSE(page.layout->drawerOpen());
}

namespace {

// Grabs the widget, checks that something was drawn and writes a picture if asked to. The ASSERT
// leaves just this function, so the calling test goes on with its other pictures.
void save(QWidget* w, const QString& name) {
    const QImage image = w->grab().toImage();
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    QSet<QRgb> colours;
    // Looking at one pixel in 49 is enough to tell a drawn page from a blank one, which would have
    // a single colour. At least four different colours are required.
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 3) << name.toStdString();
    const QString dir = qEnvironmentVariable("VOSTEL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        image.save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }
}

// Mail for the pictures: a subject too long for its row, accented letters and a dash, and a mix of
// unread, starred and attached. The uids fall from 9 to 4, so the list is already newest first.
QList<Mail> richInbox() {
    return {{"Quarterly numbers are in \u2014 please review the attached sheets before Thursday\u2019s call",
             "Ada Lovelace", 9, false, false, true},
            {"Lunch on Friday?", "Grace Hopper", 8, true, true},
            {"Welcome aboard", "Linus", 7, true},
            {"Re: Build times", "Margaret Hamilton", 6, false},
            {"Invoice 2024-118", "Billing", 5, true, false, true},
            {"Trip photos", "\u00c9milie", 4, true}};
}

} // namespace

// Renders the compact layout light and dark, wide and narrow. With VOSTEL_SCREENSHOT_DIR set the
// pictures are written there for a person to look at; either way every surface must draw.
TEST(CompactMailLayout, Screenshots) {
    for (const auto brightness : {ui::Brightness::light, ui::Brightness::dark}) {
        // Set before the pages are built, so these pictures show widgets made in that theme; the
        // block at the end covers a switch while they are shown.
        ui::applyTheme(qApp, brightness);
        const QString tone =
            brightness == ui::Brightness::light ? QStringLiteral("light") : QStringLiteral("dark");
        {
            Compact page(2, 1280, {richInbox(), {{"Standup notes", "Ken", 10, false}}});
            save(&page.window, QStringLiteral("compact-wide-list-") + tone);
            // Ken's uid 10 is dated after Ada's 9, so newest first Ada's message is row 1 here and
            // row 0 in the one-account page below. The body that follows is signed by Ada to
            // match.
            page.tap(page.rowCentre(1));
            page.answerRead(QStringLiteral("Hi,\n\nthe numbers for the quarter are attached.\n\nAda"));
            drain();
            save(&page.window, QStringLiteral("compact-wide-reader-") + tone);
        }
        {
            Compact page(1, 420, {richInbox()});
            save(&page.window, QStringLiteral("compact-narrow-list-") + tone);
            // Below a short list the viewport shows the rows' surface colour, not the base colour.
            QWidget* viewport = page.list()->listView()->viewport();
            // Six rows do not reach down to 820 pixels, so a point four pixels above the bottom
            // edge, in the middle, lies below the last row.
            const QImage below = viewport->grab().toImage();
            EXPECT_EQ(below.pixelColor(below.width() / 2, below.height() - 4).rgb(),
                      ui::currentScheme().surface.rgb())
                << tone.toStdString();
            page.layout->foldersButton()->click();
            drain();
            save(&page.window, QStringLiteral("compact-narrow-drawer-") + tone);
            page.layout->closeDrawer();
            // The task ends when its sheet is closed, so it is started and kept here while the
            // picture is taken. Waiting for it with test::run would block, as nobody would close
            // the sheet.
            auto actions =
                async::share(page.layout->showMessageActions(page.list()->model()->threads()[0].latest()));
            drain();
            save(&page.window, QStringLiteral("compact-narrow-actions-") + tone);
            ui::BottomSheet::openSheets(page.layout).first()->done(ui::BottomSheet::dismissed);
            drain();
            page.tap(page.rowCentre(0));
            drain();
            page.answerRead(QStringLiteral("Hi,\n\nthe numbers for the quarter are attached.\n\nAda"));
            drain();
            save(&page.window, QStringLiteral("compact-narrow-reader-") + tone);
        }
        {
            // The surfaces the home screen opens over the compact layout, as sheets.
            Compact page(2, 420, {richInbox(), {{"Standup notes", "Ken", 10, false}}});
            // Starts a surface, waits for its sheet, takes the picture and dismisses it. The
            // parameter is `auto` so that tasks with different results fit.
            const auto shoot = [&](auto task, const QString& name) {
                auto running = async::share(std::move(task));
                ASSERT_TRUE(
                    spinUntil([&] { return !ui::BottomSheet::openSheets(page.layout).isEmpty(); }, 2000));
                drain();
                save(&page.window, name + tone);
                ui::BottomSheet::openSheets(page.layout).last()->requestDismiss();
                // Waits until the task has really ended, so that the next surface opens over a
                // clean page and does not find the old sheet still listed.
                ASSERT_TRUE(spinUntil([&] { return running.isReady(); }, 2000));
            };
            shoot(page.home->chooseSender(), QStringLiteral("compact-narrow-sender-"));
            shoot(page.home->accounts(), QStringLiteral("compact-narrow-accounts-"));
            shoot(page.home->signIn(), QStringLiteral("compact-narrow-signin-"));
            shoot(page.home->move(page.list()->model()->threads()[0].latest()),
                  QStringLiteral("compact-narrow-move-"));
        }
    }
    // Built light and switched to dark while shown: to compare with the pictures built dark.
    ui::applyTheme(qApp, ui::Brightness::light);
    {
        // Both pages are alive at the same time, so one theme change has to reach a wide and a
        // narrow layout together.
        Compact wide(2, 1280, {richInbox(), {{"Standup notes", "Ken", 10, false}}});
        // No mail, so the last picture shows the empty state after the switch.
        Compact narrow(1, 420, {{}});
        // Opened while still light, so the picture shows a drawer that was recoloured and not one
        // built in the dark theme.
        narrow.layout->foldersButton()->click();
        ui::applyTheme(qApp, ui::Brightness::dark);
        drain();
        test::pump(20);
        save(&wide.window, QStringLiteral("compact-wide-list-switched-dark"));
        save(&narrow.window, QStringLiteral("compact-narrow-drawer-switched-dark"));
        narrow.layout->closeDrawer();
        save(&narrow.window, QStringLiteral("compact-narrow-empty-switched-dark"));
    }
    // The theme belongs to the application, so it is put back for the tests that run after this
    // one.
    ui::applyTheme(qApp, ui::Brightness::light);
}
