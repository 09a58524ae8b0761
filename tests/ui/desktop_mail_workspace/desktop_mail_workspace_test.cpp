// The desktop workspace over the real controller and a scripted gateway: layout by width, pane
// dividers, top bar and shortcuts, the command list, the message list (header, status, chips,
// banners, rows, keys, menu, focus bookkeeping), navigation and settings.
#include "workspace_fixture.h"

#include "app/ui/mail_command_palette/mail_command_palette.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/reader_pane/reader_pane.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

// Exported by Qt's GUI library but absent from its public headers, hence declared by hand. The
// signature must match Qt's exactly or the tests do not link. It offers a key to the shortcut map
// and returns whether a shortcut took it.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text, bool autorep, ushort count);

using namespace vostel;
using test::drain;
using test::spinUntil;
using test::WorkspaceFixture;
using ui::DesktopMailWorkspace;
using ui::detail::CommandPalette;

namespace {

// Pairs of address and label. The order matters: index 0 is Work and index 1 is Personal wherever
// a test asks for accountId(0) or accountId(1).
const QList<std::pair<QString, QString>> two = {{"alex@northwind.test", "Work"},
                                                {"alex.m@vostel.test", "Personal"}};
// The empty label is deliberate: it lets the tests check that the address is shown in its place.
const QList<std::pair<QString, QString>> one = {{"solo@vostel.test", ""}};

// A key press and release sent straight to a widget (as the window system would deliver them).
void press(QWidget* w, int key, bool repeat = false, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // Events sent this way go to the widget, and on to its parents if it ignores them, but they
    // skip the shortcut map. A window shortcut therefore does not fire from here; use shortcut()
    // for that. The release goes to the same widget even if the press moved the focus, as Tab
    // does.
    QKeyEvent down(QEvent::KeyPress, key, mods, QString(), repeat);
    QApplication::sendEvent(w, &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, QString(), repeat);
    QApplication::sendEvent(w, &up);
}

// A key combination offered to the window's shortcuts first, as a real key press is.
bool shortcut(QWidget* focus, int key, Qt::KeyboardModifiers mods, bool repeat = false) {
    // True means that a shortcut matched and was activated, not that its action had any effect: F5
    // during a refresh is matched and still starts nothing.
    return qt_sendShortcutOverrideEvent(focus, 0, key, mods, QString(), repeat, 1);
}

// Closed dialogs and menus can stay in the list of top-level widgets while hidden, so visibility
// is part of the test. Returns null when none is shown, which the tests use to prove that nothing
// opened.
template <typename T> T* visibleTop() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

// Several dialogs can exist at once, so the exact window title picks the one wanted. Null when no
// visible dialog has it.
QDialog* dialogTitled(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle() == title)
            return d;
    return nullptr;
}

// Keeps the order of the commands, so comparing the result checks order as well as content.
QStringList commandIds(const QList<ui::MailCommand>& commands) {
    QStringList out;
    for (const auto& c : commands)
        out << c.id;
    return out;
}

// Titles from top to bottom as the pane holds them; the tests compare the whole list to catch
// missing, extra and misplaced rows.
QStringList navTitles(ui::detail::NavigationPane* pane) {
    QStringList out;
    for (auto* item : pane->items())
        out << item->title();
    return out;
}

// A predicate on one recorded call, handed to std::count_if. The tests compare the count before
// and after an action to see whether it caused a listing.
int listCalls(const test::GatewayCall& c) {
    return c.op == QLatin1String("list");
}

} // namespace

// ---- Layout -------------------------------------------------------------------------------------

TEST(WorkspaceLayout, PanesByWidth) {
    // Checks both sides of each breakpoint. The navigation is inline from 1180, the title shows
    // from 1000 and the list and reader stand side by side from 900; one pixel less switches each
    // of them off.
    WorkspaceFixture f(two, 1440);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    struct Case {
        int width;
        bool inlineNavigation, menuButton, title, sideBySide;
    };
    const Case cases[] = {
        {1440, true, false, true, true},  {1180, true, false, true, true},  {1179, false, true, true, true},
        {1000, false, true, true, true},  {999, false, true, false, true},  {900, false, true, false, true},
        {899, false, true, false, false}, {600, false, true, false, false},
    };
    for (const Case& c : cases) {
        f.resize(c.width);
        // If the window refused the size, the checks below would be judging another width.
        ASSERT_EQ(f.ws->width(), c.width);
        EXPECT_EQ(f.ws->navigationPane()->isVisible(), c.inlineNavigation) << c.width;
        EXPECT_EQ(f.ws->navigationDivider()->isVisible(), c.inlineNavigation) << c.width;
        EXPECT_EQ(f.ws->menuButton()->isVisible(), c.menuButton) << c.width;
        EXPECT_EQ(f.ws->titleLabel()->isVisible(), c.title) << c.width;
        EXPECT_EQ(f.ws->listDivider()->isVisible(), c.sideBySide) << c.width;
        EXPECT_TRUE(f.ws->listPane()->isVisible()) << c.width << " nothing is open";
        EXPECT_EQ(f.ws->readerPane()->isVisible(), c.sideBySide) << c.width;
    }

    // Open a message: beside the list from 900, in place of the list below it (with its back button).
    auto opening = async::share(f.controller.openThread(f.model()->thread(0)));
    drain();
    auto* reader = qobject_cast<ui::ReaderPane*>(f.ws->readerPane());
    ASSERT_NE(reader, nullptr);
    // No message is opened or closed between these two sizes: crossing from 900 to 899 alone hides
    // the list and brings up the back button.
    f.resize(900);
    EXPECT_TRUE(f.ws->listPane()->isVisible());
    EXPECT_TRUE(f.ws->readerPane()->isVisible());
    EXPECT_FALSE(reader->showBack());
    f.resize(899);
    EXPECT_FALSE(f.ws->listPane()->isVisible());
    EXPECT_TRUE(f.ws->readerPane()->isVisible());
    EXPECT_TRUE(reader->showBack());
    f.controller.backToList();
    drain();
    EXPECT_TRUE(f.ws->listPane()->isVisible());
    EXPECT_FALSE(f.ws->readerPane()->isVisible());
    // Answers what is still outstanding so that the opening task finishes while the fixture it
    // uses is still alive.
    for (auto& r : f.gateway.reads)
        r.fail(QStringLiteral("gone"));
    spinUntil([&] { return opening.isReady(); });
}

TEST(WorkspaceLayout, ListWidthFollowsItsBounds) {
    struct Case {
        int width;
        double navigation, list;
        int expected;
    };
    // The first case takes the navigation with its 8-pixel divider (300 + 8), both 12-pixel
    // margins and 340 for the reader's side off the width. With the default navigation of 232 at
    // 1180 the bound is 1180 - 240 - 24 - 340 = 576, so a list of 390 is left as it is.
    const Case cases[] = {
        {1180, 300, 520, 508},                       // 1180 - 308 - 24 - 340
        {1200, 300, 520, 520}, {900, 300, 520, 520}, // navigation in the drawer: bound 536, kept to 520
        {900, 232, 390, 390},  {1179, 232, 390, 390}, {1180, 232, 390, 390},
        {1600, 232, 390, 390}, {1180, 300, 300, 300},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopMailWorkspace::layoutFor(c.width, c.navigation, c.list).listWidth, c.expected)
            << c.width;

    WorkspaceFixture f(two, 1180);
    // From the starting widths of 232 and 390 these drags land exactly on the upper limits: 232 +
    // 68 = 300 and 390 + 130 = 520.
    f.ws->dragNavigation(+68);
    f.ws->dragList(+130);
    ASSERT_EQ(f.ws->navigationWidth(), 300);
    ASSERT_EQ(f.ws->listWidth(), 520);
    drain();
    // The window has room for 508, yet the stored 520 is not overwritten. That is why the list
    // grows back to 520 as soon as the window is 1200 wide.
    EXPECT_EQ(f.ws->listPane()->width(), 508);
    EXPECT_EQ(f.ws->navigationPane()->width(), 300);
    f.resize(1200);
    EXPECT_EQ(f.ws->listPane()->width(), 520);
    f.resize(900);
    EXPECT_EQ(f.ws->listPane()->width(), 520);
    EXPECT_EQ(f.ws->listWidth(), 520) << "the stored width keeps only its own range";
    // The content area keeps a 12-pixel margin and the reader fills the rest.
    f.resize(1440);
    // The expected right and bottom edges carry a - 1 because QRect::right() and bottom() name the
    // last pixel inside the rectangle. At 1440 the content runs from 320 to 1427.
    const QRect content = f.ws->contentArea()->geometry();
    EXPECT_EQ(content.left(), 300 + 8 + 12);
    EXPECT_EQ(content.right(), 1440 - 12 - 1);
    EXPECT_EQ(content.top(), f.ws->navigationPane()->geometry().top() + 12) << "12 below the top bar";
    EXPECT_EQ(content.bottom(), f.ws->height() - 12 - 1);
    // The reader's geometry is relative to the content area, so its last column is compared with
    // the content's width and not with the window's.
    EXPECT_EQ(f.ws->readerPane()->geometry().right(), content.width() - 1);
}

TEST(PaneDivider, ArrowKeysMoveItWithinItsRange) {
    WorkspaceFixture f(two, 1440);
    ui::detail::PaneDivider* nav = f.ws->navigationDivider();
    EXPECT_EQ(nav->accessibleName(), QStringLiteral("Resize mailbox navigation"));
    EXPECT_EQ(nav->accessibleDescription(),
              QStringLiteral("Drag horizontally or use Left and Right arrow keys"));
    EXPECT_EQ(f.ws->listDivider()->accessibleName(), QStringLiteral("Resize message list"));
    EXPECT_EQ(nav->cursor().shape(), Qt::SplitHCursor);
    EXPECT_EQ(nav->width(), 8);
    // The divider handles the arrow keys itself, so it has to be able to take the focus.
    nav->setFocus();
    ASSERT_TRUE(nav->hasFocus());
    EXPECT_TRUE(nav->focused());

    // Three steps of 20 reach 292; the fourth would be 312 and is cut to the limit of 300, where
    // the fifth leaves it.
    for (int i = 0; i < 5; ++i)
        press(nav, Qt::Key_Right);
    EXPECT_EQ(f.ws->navigationWidth(), 300) << "232 + 5 x 20 kept to 300";
    drain();
    EXPECT_EQ(f.ws->navigationPane()->width(), 300);
    press(nav, Qt::Key_Left, /*repeat=*/true);
    EXPECT_EQ(f.ws->navigationWidth(), 300) << "repeats are ignored";
    // From 300 four steps reach 220. The fifth would give 200 and stops at the lower limit of 208,
    // and the sixth changes nothing.
    for (int i = 0; i < 6; ++i)
        press(nav, Qt::Key_Left);
    EXPECT_EQ(f.ws->navigationWidth(), 208);
    press(nav, Qt::Key_Left);
    EXPECT_EQ(f.ws->navigationWidth(), 208) << "Left from 208 stays 208";

    // Built by hand instead of through press() so that its accepted flag can be read afterwards.
    // The flag ends up false when neither the divider nor a parent takes the key.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(nav, &other);
    EXPECT_FALSE(other.isAccepted()) << "other keys pass on";

    ui::detail::PaneDivider* list = f.ws->listDivider();
    // The list starts at 390, so one step left gives 370. Ten steps right would make 570 and end
    // at the limit of 520.
    list->setFocus();
    press(list, Qt::Key_Left);
    EXPECT_EQ(f.ws->listWidth(), 370);
    for (int i = 0; i < 10; ++i)
        press(list, Qt::Key_Right);
    EXPECT_EQ(f.ws->listWidth(), 520);

    // Dragging moves by the pointer's travel.
    const QPoint start = nav->rect().center();
    // The drag begins with the navigation at its minimum of 208, where the arrow keys left it, so
    // 40 pixels of travel give 248.
    QTest::mousePress(nav, Qt::LeftButton, {}, start);
    // The event names the left button as held during the move, which is what makes it a drag and
    // not a hover.
    QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(40, 0)),
                     nav->mapToGlobal(QPointF(start + QPoint(40, 0))), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(nav, &move);
    QTest::mouseRelease(nav, Qt::LeftButton, {}, start + QPoint(40, 0));
    EXPECT_EQ(f.ws->navigationWidth(), 248);
}

// ---- Top bar, shortcuts, drawer ----------------------------------------------------------------

TEST(WorkspaceTopBar, SearchFieldHintsClearAndEnter) {
    WorkspaceFixture f(two, 1440);
    QLineEdit* search = f.ws->searchField();
    EXPECT_EQ(search->objectName(), QStringLiteral("desktop-mail-search"));
    EXPECT_EQ(search->placeholderText(), QStringLiteral("Search all inboxes"));
    EXPECT_FALSE(f.ws->clearSearchButton()->isVisible());

    // Taken before the typing, so the comparison below shows that four key clicks caused no
    // listing. Return is what submits the text.
    const auto before = std::count_if(f.gateway.calls.begin(), f.gateway.calls.end(), listCalls);
    QTest::keyClicks(search, "road");
    EXPECT_TRUE(f.ws->clearSearchButton()->isVisible());
    drain();
    EXPECT_EQ(std::count_if(f.gateway.calls.begin(), f.gateway.calls.end(), listCalls), before)
        << "typing does not search";
    QTest::keyClick(search, Qt::Key_Return);
    f.settle();
    EXPECT_EQ(f.controller.query(), QStringLiteral("road"));
    EXPECT_EQ(f.model()->conversationCount(), 1);
    EXPECT_EQ(search->text(), QStringLiteral("road"));

    // The clear button does more than empty the field: the search itself is dropped, so the
    // controller's query is empty too.
    QTest::mouseClick(f.ws->clearSearchButton(), Qt::LeftButton);
    f.settle();
    EXPECT_EQ(search->text(), QString());
    EXPECT_EQ(f.controller.query(), QString());
    EXPECT_FALSE(f.ws->clearSearchButton()->isVisible());

    // The hint follows the scope of a search. It names all inboxes in the combined view of several
    // accounts, and this folder once one account is chosen.
    test::run(f.controller.chooseAccount(f.accountId(1)));
    f.settle();
    EXPECT_EQ(search->placeholderText(), QStringLiteral("Search this folder"));

    WorkspaceFixture single(one, 1440);
    // Without a chosen account but with a single mailbox there is nothing to combine, so the hint
    // stays with the folder.
    test::run(single.controller.chooseAccount(std::nullopt)); // the only account, combined view
    single.settle();
    EXPECT_EQ(single.ws->searchField()->placeholderText(), QStringLiteral("Search this folder"));
}

TEST(WorkspaceTopBar, RefreshButtonAndAccountBadge) {
    WorkspaceFixture f(two, 1440);
    EXPECT_EQ(f.ws->refreshButton()->toolTip(), QStringLiteral("Refresh mail (F5)"));
    EXPECT_EQ(f.ws->commandsButton()->toolTip(), QStringLiteral("Commands (Ctrl K)"));
    EXPECT_EQ(f.ws->accountButton()->accessibleName(), QStringLiteral("Manage mail accounts"));
    EXPECT_EQ(f.ws->menuButton()->accessibleName(), QStringLiteral("Mailboxes and folders"));
    // The badge is looked up inside the button, and the same widget is read again after the
    // account changes: its label has to be updated in place.
    auto* badge = f.ws->accountButton()->findChild<ui::AccountAvatar*>();
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->displayLabel(), QStringLiteral("All inboxes"));
    test::run(f.controller.chooseAccount(f.accountId(1)));
    f.settle();
    EXPECT_EQ(badge->displayLabel(), QStringLiteral("Personal"));
    EXPECT_EQ(badge->width(), 32);

    // A copy made while nothing is loading. Its refresh entry still says enabled once a refresh is
    // under way, which is just what the stale run further down needs.
    const QList<ui::MailCommand> listedWhileIdle = f.ws->commands();
    ASSERT_EQ(listedWhileIdle[2].id, QStringLiteral("refresh"));
    ASSERT_TRUE(listedWhileIdle[2].enabled);
    // Without an automatic answer the gateway keeps each listing in its queue until the test
    // completes it. This holds the refresh open for as long as the checks need.
    f.gateway.autoList = nullptr;
    auto refreshing = async::share(f.controller.refresh());
    drain();
    EXPECT_FALSE(f.ws->refreshButton()->isEnabled()) << "disabled while loading";
    // The assertion on this count makes sure a refresh is really running; with zero pending, the
    // later comparisons would prove nothing.
    const size_t pending = f.gateway.lists.size();
    ASSERT_GT(pending, 0u);
    f.ws->refresh();
    drain();
    EXPECT_EQ(f.gateway.lists.size(), pending) << "no second refresh while one runs";
    // The shortcut is still matched while the button is disabled, so the guard against a second
    // refresh has to sit in the action behind it.
    EXPECT_TRUE(shortcut(f.ws->messageList(), Qt::Key_F5, Qt::NoModifier));
    // The palette's command, listed before the refresh started, keeps to the same rule.
    auto ran = async::share(listedWhileIdle[2].run());
    drain();
    EXPECT_TRUE(ran.isReady()) << "it has nothing to wait for";
    EXPECT_EQ(f.gateway.lists.size(), pending) << "F5 and the palette start no second refresh";
    // The size is read again on every turn, so listings added while earlier ones are being
    // answered get their answer too.
    for (size_t i = 0; i < f.gateway.lists.size(); ++i) // a wrongly started second refresh ends as well
        f.gateway.lists[i].complete(f.page(f.gateway.lists[i].call));
    spinUntil([&] { return refreshing.isReady() && ran.isReady(); });
    drain();
    EXPECT_TRUE(f.ws->refreshButton()->isEnabled());

    QTest::mouseClick(f.ws->accountButton(), Qt::LeftButton);
    drain();
    EXPECT_NE(dialogTitled(QStringLiteral("Your mail accounts")), nullptr);
}

TEST(WorkspaceShortcuts, ControlAloneOpensTheirActions) {
    WorkspaceFixture f(two, 1440);
    QWidget* focus = f.ws->messageList();
    // The focus starts outside the search field, so that Ctrl+F has to move it there.
    focus->setFocus();

    EXPECT_TRUE(shortcut(focus, Qt::Key_F, Qt::ControlModifier));
    EXPECT_TRUE(f.ws->searchField()->hasFocus());
    QTest::keyClicks(f.ws->searchField(), "abc");
    focus->setFocus();
    // An auto-repeated Ctrl+F is harmless because it just focuses and selects again. The row keys
    // and dividers, in contrast, ignore repeats.
    EXPECT_TRUE(shortcut(focus, Qt::Key_F, Qt::ControlModifier, /*repeat=*/true)) << "repeats are allowed";
    EXPECT_EQ(f.ws->searchField()->selectedText(), QStringLiteral("abc")) << "the text is selected";

    // Modifiers have to match exactly: Ctrl+N with Shift or Alt added is another combination, and
    // F5 works without Ctrl alone.
    EXPECT_FALSE(shortcut(focus, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier));
    EXPECT_FALSE(shortcut(focus, Qt::Key_N, Qt::ControlModifier | Qt::AltModifier));
    EXPECT_FALSE(shortcut(focus, Qt::Key_F5, Qt::ControlModifier));
    drain();
    EXPECT_TRUE(f.composedFor.empty());

    // Ctrl+N from inside the search field too (it does not keep the key for itself).
    f.ws->searchField()->setFocus();
    EXPECT_TRUE(shortcut(f.ws->searchField(), Qt::Key_N, Qt::ControlModifier));
    // Accepts whichever sign of a started message shows first: the composing state, a composer
    // already opened, or the question for the sender.
    ASSERT_TRUE(spinUntil([&] {
        return f.home->composing() || !f.composedFor.empty() || dialogTitled(QStringLiteral("Send from"));
    }));
    if (QDialog* chooser = dialogTitled(QStringLiteral("Send from")))
        chooser->reject(); // all inboxes with two accounts: the sender is asked first
    // The compose task ends some time after the chooser has been rejected. Going on earlier would
    // let it overlap with the refresh below.
    spinUntil([&] { return !f.home->composing(); });
    // Shortcuts of a window are matched while that window is active, so without this the F5 below
    // could be missed.
    QApplication::setActiveWindow(&f.window); // the window is active again once the dialog has gone

    const auto before = std::count_if(f.gateway.calls.begin(), f.gateway.calls.end(), listCalls);
    EXPECT_TRUE(shortcut(focus, Qt::Key_F5, Qt::NoModifier));
    f.settle();
    EXPECT_EQ(std::count_if(f.gateway.calls.begin(), f.gateway.calls.end(), listCalls), before + 2)
        << "one page per inbox";

    // Sent with the search field as target: a line edit must not swallow Ctrl+K.
    EXPECT_TRUE(shortcut(f.ws->searchField(), Qt::Key_K, Qt::ControlModifier));
    ASSERT_TRUE(spinUntil([&] { return visibleTop<CommandPalette>() != nullptr; }));
    visibleTop<CommandPalette>()->reject();
    drain();
}

TEST(WorkspaceDrawer, HoldsTheNavigationBelowTheWideWidth) {
    // At 1100 the window is below the 1180 needed for inline navigation, so the menu button is
    // shown and the drawer can open.
    WorkspaceFixture f(two, 1100);
    EXPECT_FALSE(f.ws->drawerOpen());
    QTest::mouseClick(f.ws->menuButton(), Qt::LeftButton);
    ASSERT_TRUE(f.ws->drawerOpen());
    ui::detail::NavigationPane* pane = f.ws->drawerPane();
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->inDrawer());
    // The drawer is a panel laid over the workspace inside the same window, not a window of its
    // own; its panel is 280 wide.
    EXPECT_EQ(pane->window(), f.ws->window());
    EXPECT_EQ(pane->parentWidget()->width(), 280);

    // An action in the drawer closes it first.
    QTest::mouseClick(pane->item(QStringLiteral("Personal")), Qt::LeftButton);
    EXPECT_FALSE(f.ws->drawerOpen());
    f.settle();
    EXPECT_EQ(f.controller.activeAccountId(), f.accountId(1));

    // Escape closes it, and widening the window puts the navigation back inline.
    f.ws->openDrawer();
    // The pane taken before the drawer closed is used again here, so the test relies on the pane
    // outliving a closing.
    press(pane->item(QStringLiteral("Inbox")), Qt::Key_Escape);
    EXPECT_FALSE(f.ws->drawerOpen());
    f.ws->openDrawer();
    // 1300 is past the 1180 breakpoint. Staying open would show the navigation twice, once inline
    // and once in the drawer.
    f.resize(1300);
    EXPECT_FALSE(f.ws->drawerOpen());
    f.ws->openDrawer();
    EXPECT_FALSE(f.ws->drawerOpen()) << "no drawer while the navigation is inline";
}

TEST(WorkspaceDrawer, IsModalForTabAndShortcuts) {
    WorkspaceFixture f(two, 1100);
    QTest::mouseClick(f.ws->menuButton(), Qt::LeftButton);
    ASSERT_TRUE(f.ws->drawerOpen());
    ui::detail::NavigationPane* pane = f.ws->drawerPane();
    // The panel around the pane is the boundary for the focus: a widget that is not inside it lies
    // behind the drawer.
    QWidget* panel = pane->parentWidget();
    // The button for a new message and the Settings row are the two ends of the Tab order, where
    // the wrapping has to happen.
    QWidget* first = pane->newMessageButton();
    QWidget* last = pane->item(QStringLiteral("Settings"));
    ASSERT_TRUE(first->hasFocus()) << "focus moves into the drawer";

    // Tab walks the drawer's stops and comes round from the last to the first; Shift+Tab back.
    QList<QWidget*> stops{first};
    // The combined view gives the new message button and four rows, so twelve presses go round
    // more than once. Each press goes to whichever widget has the focus at that moment.
    for (int i = 0; i < 12; ++i) {
        press(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr);
        ASSERT_TRUE(panel->isAncestorOf(now)) << "Tab left the drawer for " << now->metaObject()->className();
        stops << now;
    }
    const auto lastAt = stops.indexOf(last);
    ASSERT_GE(lastAt, 0) << "Tab reaches the last item";
    // value() gives null past the end of the list, so a walk that stopped at the last item fails
    // here instead of reading out of range.
    EXPECT_EQ(stops.value(lastAt + 1), first) << "and goes round to the first";
    QStringList walked;
    // Takes the stops up to the first arrival at Settings, so the second round is left out. The
    // button is no navigation row and drops out at the cast, leaving the titles to compare with
    // the pane's.
    for (QWidget* w : stops.mid(0, lastAt + 1))
        if (auto* item = qobject_cast<ui::detail::NavItem*>(w))
            walked << item->title();
    EXPECT_EQ(walked, navTitles(pane)) << "in the order the rows are shown";
    first->setFocus();
    press(first, Qt::Key_Backtab, false, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), last);
    press(last, Qt::Key_Backtab, false, Qt::ShiftModifier);
    EXPECT_TRUE(panel->isAncestorOf(QApplication::focusWidget()));

    // The workspace's shortcuts do not act behind the drawer.
    QWidget* inside = QApplication::focusWidget();
    const auto lists = std::count_if(f.gateway.calls.begin(), f.gateway.calls.end(), listCalls);
    // Each of these works when the drawer is closed. Here the call must return false, so the key
    // is not even matched, and the checks after it confirm that nothing opened, listed or took the
    // focus.
    for (const auto& [key, mods] :
         {std::pair{Qt::Key_K, Qt::ControlModifier}, std::pair{Qt::Key_N, Qt::ControlModifier},
          std::pair{Qt::Key_F, Qt::ControlModifier}, std::pair{Qt::Key_F5, Qt::NoModifier}})
        EXPECT_FALSE(shortcut(inside, key, mods)) << key;
    drain();
    EXPECT_EQ(visibleTop<CommandPalette>(), nullptr);
    EXPECT_TRUE(f.composedFor.empty());
    EXPECT_FALSE(f.home->composing());
    EXPECT_FALSE(f.ws->searchField()->hasFocus());
    EXPECT_EQ(std::count_if(f.gateway.calls.begin(), f.gateway.calls.end(), listCalls), lists);
    EXPECT_TRUE(f.ws->drawerOpen());

    // Escape closes it and gives the focus back to the menu button; the shortcuts act again.
    press(inside, Qt::Key_Escape);
    EXPECT_FALSE(f.ws->drawerOpen());
    EXPECT_TRUE(f.ws->menuButton()->hasFocus());
    // Matching again right after the closing shows that the shortcuts were held back for the time
    // of the drawer and not lost.
    EXPECT_TRUE(shortcut(f.ws->menuButton(), Qt::Key_F, Qt::ControlModifier));
    EXPECT_TRUE(f.ws->searchField()->hasFocus());
    // So does an action taken in the drawer.
    f.ws->openDrawer();
    // The focused row disappears together with the drawer, so the focus needs somewhere to go: it
    // returns to the menu button here just as it does after Escape.
    QTest::mouseClick(pane->item(QStringLiteral("Work")), Qt::LeftButton);
    EXPECT_FALSE(f.ws->drawerOpen());
    EXPECT_TRUE(f.ws->menuButton()->hasFocus());
    f.settle();
}

// ---- Commands -----------------------------------------------------------------------------------

TEST(WorkspaceCommands, ListInOrderWithAccountsAndFilters) {
    WorkspaceFixture f(two, 1440);
    const QList<ui::MailCommand> commands = f.ws->commands();
    EXPECT_EQ(commandIds(commands),
              (QStringList{"compose", "search", "refresh", "unified", "account-" + f.accountId(0),
                           "account-" + f.accountId(1), "filter-all", "filter-unread", "filter-starred",
                           "accounts", "settings"}));
    // Each entry starts with its index in the command list. Index 5, the second account, is left
    // out; its place is covered by the ids above.
    const std::tuple<int, const char*, const char*, const char*> texts[] = {
        {0, "New message", "Choose the sending mailbox", "Ctrl N"},
        {1, "Search mail", "Search the current folder or all inboxes", "Ctrl F"},
        {2, "Refresh mail", "", "F5"},
        {3, "All inboxes", "Keep each mailbox identity separate", ""},
        {4, "Work", "alex@northwind.test", ""},
        {6, "All messages", "", ""},
        {7, "Unread messages", "", ""},
        {8, "Starred messages", "", ""},
        {9, "Manage accounts", "Add, reconnect or remove a mailbox from this device", ""},
        {10, "Settings", "Appearance, density and keyboard shortcuts", ""},
    };
    for (const auto& [i, title, subtitle, keys] : texts) {
        EXPECT_EQ(commands[i].title, QString::fromUtf8(title));
        EXPECT_EQ(commands[i].subtitle, QString::fromUtf8(subtitle));
        EXPECT_EQ(commands[i].shortcut, QString::fromUtf8(keys));
    }

    WorkspaceFixture single(one, 1440);
    // With one account the entry for all inboxes is gone and the later ones move up, so index 3 is
    // now the account itself.
    const auto solo = single.ws->commands();
    EXPECT_FALSE(commandIds(solo).contains(QStringLiteral("unified")));
    EXPECT_EQ(solo[3].title, QStringLiteral("solo@vostel.test")) << "an empty label shows the address";
}

TEST(WorkspaceCommands, PaletteFiltersTheWorkspaceCommands) {
    // The three accounts are chosen for the word "inbox": Ann has it in the address, Bob in the
    // label and Cy in neither, so Cy must be missing from the result.
    WorkspaceFixture f(
        {{"ann@inbox.vostel.test", "Ann"}, {"bob@vostel.test", "Bob's inbox"}, {"cy@vostel.test", "Cy"}},
        1440);
    // The call finishes once the palette is closed, so its future is kept while the test types
    // into the palette.
    auto shown = async::share(f.ws->showCommands());
    drain();
    CommandPalette* palette = visibleTop<CommandPalette>();
    ASSERT_NE(palette, nullptr);
    QTest::keyClicks(palette->queryField(), "inbox");
    EXPECT_EQ(commandIds(palette->visible()),
              (QStringList{"search", "unified", "account-" + f.accountId(0), "account-" + f.accountId(1)}))
        << "search by its subtitle, all inboxes by its title, accounts by label or address";
    // "Ctrl" occurs in the shortcut texts but in no title or subtitle, so an empty result proves
    // that shortcut texts are not searched.
    palette->queryField()->setText(QStringLiteral("ctrl"));
    EXPECT_TRUE(palette->visible().isEmpty());
    // Surrounding spaces and letter case do not count: this still finds "Starred messages".
    palette->queryField()->setText(QStringLiteral("  STARRED "));
    EXPECT_EQ(commandIds(palette->visible()), QStringList{"filter-starred"});
    press(palette->queryField(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return shown.isReady(); }));
    f.settle();
    EXPECT_EQ(f.controller.filter(), model::MailFilter::starred)
        << "the command ran after the palette closed";

    // Opened during a refresh: "Refresh mail" stays out, even after the refresh ends.
    f.gateway.autoList = nullptr;
    auto refreshing = async::share(f.controller.refresh());
    drain();
    // The palette works on the commands as they were when it opened. Completing the refresh below
    // and typing a new query do not add an entry that was missing at that point.
    auto again = async::share(f.ws->showCommands());
    drain();
    palette = visibleTop<CommandPalette>();
    ASSERT_NE(palette, nullptr);
    EXPECT_FALSE(commandIds(palette->visible()).contains(QStringLiteral("refresh")));
    for (auto& p : f.gateway.lists)
        p.complete(f.page(p.call));
    spinUntil([&] { return refreshing.isReady(); });
    drain();
    palette->queryField()->setText(QStringLiteral("refresh"));
    EXPECT_TRUE(palette->visible().isEmpty());
    palette->queryField()->clear();
    EXPECT_FALSE(commandIds(palette->visible()).contains(QStringLiteral("refresh")));
    // A second Ctrl+K while it is open does not stack another palette.
    auto third = async::share(f.ws->showCommands());
    drain();
    EXPECT_TRUE(third.isReady());
    palette->reject();
    spinUntil([&] { return again.isReady(); });
}

// ---- Message list -------------------------------------------------------------------------------

TEST(MessageList, HeaderAndStatusLine) {
    WorkspaceFixture f(two, 1440);
    ui::detail::MessageListPane* list = f.ws->listPane();
    EXPECT_EQ(list->title()->text(), QStringLiteral("All inboxes"));
    EXPECT_EQ(list->subtitle()->text(), QStringLiteral("2 separate mailboxes"));
    // The status line counts messages and the model counts conversations. The difference of three
    // here comes from messages that share a conversation with another one.
    EXPECT_EQ(list->statusText()->text(), QStringLiteral("16 messages loaded"));
    EXPECT_EQ(f.model()->conversationCount(), 13) << "two conversations of the work inbox and one personal";

    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    EXPECT_EQ(list->title()->text(), QStringLiteral("Inbox"));
    EXPECT_EQ(list->subtitle()->text(), QStringLiteral("alex@northwind.test"));
    // The fixture's folders come in the order Inbox, Drafts, Sent, Archive, Junk, Trash, Projects,
    // so index 6 is Projects. The other tests pick theirs by index in the same way.
    test::run(f.controller.chooseFolder(WorkspaceFixture::folders(f.accountId(0))[6]));
    f.settle();
    EXPECT_EQ(list->title()->text(), QStringLiteral("Projects"));

    // One conversation of three messages counts three; more pages are announced.
    std::map<int, std::vector<test::Row>> thread;
    // The three rows share the thread mark "t" in their last field, which is what joins them into
    // one conversation.
    thread[0] = {{"A", "a@x.test", "Plan", 1, true, false, false, "t"},
                 {"B", "b@x.test", "Re: Plan", 2, true, false, false, "t"},
                 {"C", "c@x.test", "Re: Plan", 3, true, false, false, "t"}};
    WorkspaceFixture threaded(one, 1440, 900, thread);
    EXPECT_EQ(threaded.model()->conversationCount(), 1);
    EXPECT_EQ(threaded.ws->listPane()->statusText()->text(), QStringLiteral("3 messages loaded"));
    EXPECT_EQ(threaded.ws->listPane()->subtitle()->text(), QStringLiteral("solo@vostel.test"));
    // A page of two leaves one of the three messages behind, so the line reads two loaded and
    // announces more.
    threaded.pageSize = 2;
    test::run(threaded.controller.refresh());
    drain();
    EXPECT_EQ(threaded.ws->listPane()->statusText()->text(),
              QStringLiteral("2 messages loaded \u00b7 more available"));

    threaded.gateway.autoList = nullptr;
    auto refreshing = async::share(threaded.controller.refresh());
    drain();
    EXPECT_EQ(threaded.ws->listPane()->statusText()->text(), QStringLiteral("Refreshing headers\u2026"));
    // Ends the refresh with an empty last page, so that no task is left waiting when the fixture
    // goes.
    for (auto& p : threaded.gateway.lists)
        p.complete(model::MailPage({}, false, 7));
    spinUntil([&] { return refreshing.isReady(); });
}

TEST(MessageList, ChipsBannersAndNotice) {
    WorkspaceFixture f(two, 1440);
    ui::detail::MessageListPane* list = f.ws->listPane();
    EXPECT_TRUE(list->chip(model::MailFilter::all)->isChecked());
    QTest::mouseClick(list->chip(model::MailFilter::unread), Qt::LeftButton);
    f.settle();
    EXPECT_EQ(f.controller.filter(), model::MailFilter::unread);
    EXPECT_TRUE(list->chip(model::MailFilter::unread)->isChecked());
    EXPECT_FALSE(list->chip(model::MailFilter::all)->isChecked());
    // Counts calls of every kind, so a click on the chip already selected may not reach the
    // gateway at all.
    const auto before = f.gateway.calls.size();
    QTest::mouseClick(list->chip(model::MailFilter::unread), Qt::LeftButton);
    drain();
    EXPECT_EQ(f.gateway.calls.size(), before) << "the current chip stays selected and lists nothing";
    EXPECT_TRUE(list->chip(model::MailFilter::unread)->isChecked());

    EXPECT_FALSE(list->signInBanner()->isVisible());
    EXPECT_FALSE(list->noticeText()->isVisible());
    // One mailbox fails and the other still answers. In the combined view this must not cost the
    // rows of either: the error is shown beside them.
    f.gateway.autoList = [&](const test::GatewayCall& call) -> model::MailPage {
        if (call.account.id() == f.accountId(1))
            throw model::MailboxReauthenticationRequired(QStringLiteral("Sign in to this mailbox again."));
        return f.page(call);
    };
    test::run(f.controller.refresh());
    drain();
    EXPECT_TRUE(list->signInBanner()->isVisible());
    // The failed mailbox's rows stay, and the error bar says they are out of date and why.
    EXPECT_TRUE(list->noticeText()->isVisible());
    EXPECT_EQ(list->noticeText()->text(),
              QStringLiteral("This list is out of date. Sign in to this mailbox again."));
    // Found by its object name because the banner's own accessor gives the whole banner and not
    // its button.
    auto* accounts = list->signInBanner()->findChild<QPushButton*>(QStringLiteral("signInBannerAccounts"));
    ASSERT_NE(accounts, nullptr);
    QTest::mouseClick(accounts, Qt::LeftButton);
    drain();
    QDialog* panel = dialogTitled(QStringLiteral("Your mail accounts"));
    ASSERT_NE(panel, nullptr);
    panel->reject();
    drain();

    // The Personal mailbox's navigation row carries the warning mark.
    EXPECT_TRUE(f.ws->navigationPane()->item(QStringLiteral("Personal"))->warning());
    EXPECT_FALSE(f.ws->navigationPane()->item(QStringLiteral("Work"))->warning());

    // A general exception is not shown word for word: the user reads a sentence about the
    // connection and "down" does not appear. The sign-in failure above did pass its own text on.
    f.gateway.autoList = [](const test::GatewayCall&) -> model::MailPage {
        throw std::runtime_error("down");
    };
    test::run(f.controller.refresh());
    drain();
    EXPECT_TRUE(list->noticeText()->isVisible());
    EXPECT_EQ(list->noticeText()->text(),
              QStringLiteral(
                  "This list is out of date. Mail is unavailable right now. Check your connection and try "
                  "again."));
    EXPECT_GT(f.model()->conversationCount(), 0) << "the rows shown before stay";

    // A completed move shows its banner until dismissed.
    f.gateway.autoList = [&](const test::GatewayCall& call) { return f.page(call); };
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    // Index 3 is Archive, and the banner takes its wording from the folder moved to.
    test::run(f.controller.moveMessage(f.model()->thread(0).latest(),
                                       WorkspaceFixture::folders(f.accountId(0))[3]));
    drain();
    ASSERT_TRUE(list->statusBanner()->isVisible());
    EXPECT_EQ(list->statusBannerText()->text(), QStringLiteral("Moved to Archive."));
    auto* dismiss = list->statusBanner()->findChild<QToolButton*>();
    ASSERT_NE(dismiss, nullptr);
    EXPECT_EQ(dismiss->accessibleName(), QStringLiteral("Dismiss notice"));
    QTest::mouseClick(dismiss, Qt::LeftButton);
    drain();
    EXPECT_FALSE(list->statusBanner()->isVisible());
    // Dismissing clears the controller's status and does not merely hide the banner, so the next
    // update cannot bring it back.
    EXPECT_FALSE(f.controller.status().has_value());
}

TEST(MessageList, EmptyStates) {
    // The last argument gives the fixture no rows, so every state below is about an empty list.
    WorkspaceFixture f(one, 1440, 900, {});
    ui::detail::MessageListPane* list = f.ws->listPane();
    struct Case {
        std::function<void()> setUp;
        const char* title;
        const char* message;
        bool refreshButton;
    };
    // Declared outside the table so that the refresh started by the last case is still held when
    // the loop is over and can be finished there.
    std::optional<async::SharedFuture<void>> running;
    // The cases run in this order on one fixture and build on each other. The search for "nothing"
    // is still set when the refresh fails, and the failure is still there when the next refresh
    // starts, so failure outranks no match, and loading outranks both.
    const Case cases[] = {
        {[] {}, "No messages here", "Try another folder or refresh your mail.", true},
        {[&] { test::run(f.controller.submitSearch(QStringLiteral("nothing"))); },
         "No matching conversations", "Try another folder or refresh your mail.", true},
        {[&] {
             f.gateway.autoList = [](const test::GatewayCall&) -> model::MailPage {
                 throw std::runtime_error("x");
             };
             test::run(f.controller.refresh());
         },
         "Your mail needs a moment", "Refresh or open Accounts to reconnect the mailbox.", true},
        {[&] {
             f.gateway.autoList = nullptr;
             running = async::share(f.controller.refresh());
         },
         "Opening your inbox", "Real message headers will appear as soon as the server responds.", false},
    };
    for (const Case& c : cases) {
        c.setUp();
        drain();
        // Asked for anew in each pass, since a change of state may put another widget in its
        // place.
        ui::MailEmptyState* empty = list->emptyState();
        ASSERT_NE(empty, nullptr) << c.title;
        EXPECT_TRUE(empty->isVisible()) << c.title;
        EXPECT_EQ(empty->title(), QString::fromUtf8(c.title));
        EXPECT_EQ(empty->message(), QString::fromUtf8(c.message));
        EXPECT_EQ(list->emptyRefresh() != nullptr, c.refreshButton) << c.title;
    }
    for (auto& p : f.gateway.lists)
        p.complete(model::MailPage({}, false, 7));
    spinUntil([&] { return running->isReady(); });
    drain();
    // The offer to refresh is back once the loading has ended, even though the list is still
    // empty.
    ASSERT_NE(list->emptyRefresh(), nullptr);
    f.gateway.autoList = [&](const test::GatewayCall& call) { return f.page(call); };
    const auto before = f.gateway.calls.size();
    QTest::mouseClick(list->emptyRefresh(), Qt::LeftButton);
    f.settle();
    EXPECT_GT(f.gateway.calls.size(), before);
}

TEST(MessageList, RowsStarsAndLoadMore) {
    WorkspaceFixture f(two, 1440);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    // The workspace hands out the plain list view type; the star rectangle and the Load more
    // button belong to the derived class.
    auto* view = static_cast<ui::detail::MessageListView*>(f.ws->messageList());
    ASSERT_EQ(f.model()->conversationCount(), 9);
    // Row texts for assistive technology.
    EXPECT_EQ(f.model()->index(0).data(Qt::AccessibleTextRole).toString().left(19),
              QStringLiteral("Unread, Mira Okafor"));

    // The star toggles; while its change runs the button does nothing.
    f.gateway.autoWrite = nullptr;
    const model::MessageSummary second = f.model()->thread(1).latest();
    ASSERT_FALSE(second.starred());
    // The star is painted by the row and is no widget, so the click goes to the viewport at the
    // position the view reports for it.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->starRect(1).center());
    drain();
    ASSERT_EQ(f.gateway.writes.size(), 1u);
    EXPECT_EQ(f.gateway.writes.front().call.op, QStringLiteral("setStarred"));
    EXPECT_TRUE(f.gateway.writes.front().call.flag);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->starRect(1).center());
    drain();
    EXPECT_EQ(f.gateway.writes.size(), 1u) << "disabled while the change is pending";
    EXPECT_FALSE(f.controller.openedSummary().has_value()) << "the star does not open the row";
    f.gateway.writes.front().complete();
    f.gateway.writes.clear();
    spinUntil([&] { return f.controller.pendingKeys().isEmpty(); });
    drain();
    EXPECT_TRUE(f.model()->thread(1).latest().starred());
    // A function that does nothing answers each write with success, so later changes complete by
    // themselves again.
    f.gateway.autoWrite = [](const test::GatewayCall&) {};

    // A click opens the conversation (its latest message) and marks the row focused.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(f.model()->index(2)).center());
    drain();
    ASSERT_TRUE(f.controller.openedSummary().has_value());
    EXPECT_EQ(f.controller.openedSummary()->key(), f.model()->thread(2).latest().key());
    EXPECT_EQ(f.ws->focusedKey(), f.model()->thread(2).latest().key());
    EXPECT_TRUE(view->selectionModel()->isSelected(f.model()->index(2))) << "announced as selected";
    // The click started a read that nothing answers by itself. It is failed here, and the queue
    // emptied, before the paging part begins.
    for (auto& r : f.gateway.reads)
        r.fail(QStringLiteral("gone"));
    f.gateway.reads.clear();

    // "Load more" at the end of the list.
    f.pageSize = 4;
    test::run(f.controller.refresh());
    drain();
    // While more pages exist the model has one row beyond the conversations. Code that walks rows
    // must therefore stop at conversationCount() and not at rowCount().
    ASSERT_EQ(f.model()->rowCount(), f.model()->conversationCount() + 1);
    EXPECT_EQ(f.model()->index(f.model()->conversationCount()).data().toString(),
              QStringLiteral("Load more"));
    QPushButton* more = view->loadMoreButton();
    f.gateway.autoList = nullptr;
    // The button is a real widget laid over the last row, so that row has to be scrolled into view
    // before it can be clicked.
    view->scrollToBottom();
    drain();
    ASSERT_TRUE(more->isVisible());
    EXPECT_TRUE(view->visualRect(f.model()->index(f.model()->conversationCount())).contains(more->geometry()))
        << "the button sits in the last row";
    QTest::mouseClick(more, Qt::LeftButton);
    drain();
    ASSERT_TRUE(f.controller.loadingMore());
    EXPECT_EQ(f.model()->index(f.model()->conversationCount()).data().toString(),
              QStringLiteral("Loading headers\u2026"));
    EXPECT_EQ(more->text(), QStringLiteral("Loading headers\u2026"));
    EXPECT_FALSE(more->isEnabled());
    QTest::mouseClick(more, Qt::LeftButton);
    drain();
    // One listing is in the queue, the one from the first click; the click on the disabled button
    // added none.
    EXPECT_EQ(f.gateway.lists.size(), 1u) << "disabled while loading";
    f.gateway.lists.front().complete(f.page(f.gateway.lists.front().call));
    spinUntil([&] { return !f.controller.loadingMore(); });
    drain();
    // The first page of four stays and the second page of four is added to it.
    EXPECT_EQ(f.controller.messages().size(), 8);
    EXPECT_EQ(more->text(), QStringLiteral("Load more"));
    EXPECT_TRUE(more->isEnabled());
}

TEST(MessageList, AStarOrMoreRowsChangeOnlyTheirRows) {
    WorkspaceFixture f(two, 1440);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    // The first choice of the account loads with the larger default page. The refresh after this
    // line cuts the list to four messages, so more can be loaded.
    f.pageSize = 4;
    test::run(f.controller.refresh());
    f.settle();
    auto* view = static_cast<ui::detail::MessageListView*>(f.ws->messageList());
    const int rows = f.model()->conversationCount();
    ASSERT_GE(rows, 2);
    ASSERT_TRUE(f.controller.hasMore());
    // The spies start after the setup, so they record just what the star and the next page cause.
    // A reset would pass for a correct list on screen but throw away things such as the current
    // row and the scroll position.
    QSignalSpy resets(f.model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(f.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(f.model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(f.model(), &QAbstractItemModel::dataChanged);

    const bool starred = f.model()->thread(1).latest().starred();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->starRect(1).center());
    spinUntil([&] { return f.controller.pendingKeys().isEmpty(); });
    drain();
    EXPECT_EQ(f.model()->thread(1).latest().starred(), !starred);
    EXPECT_EQ(resets.count() + inserted.count() + removed.count(), 0);
    ASSERT_FALSE(changes.isEmpty());
    // The first two arguments of dataChanged are the top left and bottom right index, so both
    // naming row 1 means that no neighbour was redrawn.
    for (const QList<QVariant>& change : changes) {
        EXPECT_EQ(change[0].toModelIndex().row(), 1) << "only the starred row";
        EXPECT_EQ(change[1].toModelIndex().row(), 1);
    }

    // The next page comes in as rows after the present ones.
    test::run(f.controller.loadMore());
    f.settle();
    EXPECT_GT(f.model()->conversationCount(), rows);
    EXPECT_EQ(resets.count() + removed.count(), 0);
    ASSERT_FALSE(inserted.isEmpty());
    // Argument 1 of rowsInserted is the first new row. At or above the old conversation count
    // means that nothing was pushed in above or between the rows already shown.
    for (const QList<QVariant>& insert : inserted)
        EXPECT_GE(insert[1].toInt(), rows);
}

TEST(MessageList, LoadMoreWorksFromTheKeyboard) {
    WorkspaceFixture f(two, 1440, 700);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.pageSize = 3;
    test::run(f.controller.refresh());
    f.settle();
    auto* view = static_cast<ui::detail::MessageListView*>(f.ws->messageList());
    QPushButton* more = view->loadMoreButton();
    ASSERT_TRUE(f.controller.hasMore());
    view->setFocus();
    press(view, Qt::Key_Down); // a focused row; the button comes after the rows either way
    drain();
    ASSERT_TRUE(view->hasFocus());

    // Tab reaches the button, in view, under its own name; Enter and Space press it.
    f.gateway.autoList = nullptr;
    // Running total of the listings held in the queue: each of the three keys must add exactly
    // one.
    size_t lists = 0;
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        const size_t messages = f.controller.messages().size();
        // Scrolls back to the top, so that Tab has to bring the button into view by itself in each
        // round.
        view->verticalScrollBar()->setValue(0);
        press(view, Qt::Key_Tab);
        drain();
        ASSERT_TRUE(more->hasFocus()) << key;
        EXPECT_EQ(more->accessibleName(), QStringLiteral("Load more")) << key;
        EXPECT_TRUE(view->viewport()->rect().contains(more->geometry())) << "scrolled into view " << key;
        press(more, key);
        drain();
        ASSERT_EQ(f.gateway.lists.size(), ++lists) << key;
        ASSERT_TRUE(f.controller.loadingMore()) << key;
        EXPECT_EQ(more->accessibleName(), QStringLiteral("Loading headers\u2026")) << key;
        EXPECT_FALSE(more->isEnabled()) << key;
        EXPECT_TRUE(view->hasFocus()) << "focus goes back to the rows, not to the next pane " << key;
        // Sent straight to the button although it no longer has the focus: being disabled, it must
        // ignore the key.
        press(more, key);
        drain();
        EXPECT_EQ(f.gateway.lists.size(), lists) << "nothing more while loading " << key;
        // The answered listings stay in the queue, so the newest one is at the back.
        f.gateway.lists.back().complete(f.page(f.gateway.lists.back().call));
        spinUntil([&] { return !f.controller.loadingMore(); });
        drain();
        EXPECT_GT(f.controller.messages().size(), messages) << key;
    }
    // With nothing more to load the button goes, and Tab passes the list by.
    f.gateway.autoList = [&](const test::GatewayCall& call) { return f.page(call); };
    // Large enough for the whole inbox, so the refresh comes back with no further page.
    f.pageSize = 30;
    test::run(f.controller.refresh());
    f.settle();
    ASSERT_FALSE(f.controller.hasMore());
    EXPECT_FALSE(more->isVisible());
    view->setFocus();
    press(view, Qt::Key_Tab);
    EXPECT_FALSE(more->hasFocus());
    EXPECT_FALSE(view->hasFocus());
}

TEST(MessageList, KeyboardMovesTheFocusedRow) {
    WorkspaceFixture f(two, 1440, 700);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.pageSize = 6; // more can be loaded
    test::run(f.controller.refresh());
    f.settle();
    ASSERT_TRUE(f.controller.hasMore());
    auto* view = f.ws->messageList();
    view->setFocus();
    const int count = f.model()->conversationCount();
    ASSERT_GE(count, 4);
    // A row is known by the key of its conversation's latest message, and that is what
    // focusedKey() gives, not a row number.
    auto keyOf = [&](int row) { return f.model()->thread(row).latest().key(); };
    EXPECT_FALSE(f.ws->focusedKey().has_value()) << "focusing the list picks no row";

    press(view, Qt::Key_Return);
    drain();
    EXPECT_TRUE(f.gateway.reads.empty()) << "Enter with no focused row does nothing";
    press(view, Qt::Key_Down);
    EXPECT_EQ(f.ws->focusedKey(), keyOf(0)) << "Down with no focus gives the first conversation";
    press(view, Qt::Key_Up);
    EXPECT_EQ(f.ws->focusedKey(), keyOf(0)) << "Up on the first stays";
    press(view, Qt::Key_Down);
    // The first Down moved from row 0 to row 1. The two repeats that follow are ignored, so
    // holding the key cannot race through the list.
    press(view, Qt::Key_Down, /*repeat=*/true);
    press(view, Qt::Key_Down, /*repeat=*/true);
    EXPECT_EQ(f.ws->focusedKey(), keyOf(1)) << "a held arrow moves one row";
    press(view, Qt::Key_End);
    EXPECT_EQ(f.ws->focusedKey(), keyOf(count - 1)) << "End goes to the last conversation, not Load more";
    press(view, Qt::Key_Down);
    EXPECT_EQ(f.ws->focusedKey(), keyOf(count - 1));
    // After the next frame the row is current and centred in view.
    drain();
    // The marker moves at once, but the view's current index follows later, so the test waits for
    // it.
    spinUntil([&] { return view->currentIndex().row() == count - 1; });
    EXPECT_EQ(view->currentIndex().row(), count - 1);
    press(view, Qt::Key_Home);
    EXPECT_EQ(f.ws->focusedKey(), keyOf(0));
    ASSERT_TRUE(spinUntil([&] { return view->verticalScrollBar()->value() == 0; }, 1000));

    press(view, Qt::Key_Down);
    // Key_Enter is the numeric keypad's key and Key_Return the main one; both have to open the
    // row. Down from row 0 has put the marker on row 1.
    press(view, Qt::Key_Enter);
    drain();
    ASSERT_EQ(f.gateway.reads.size(), 1u);
    EXPECT_EQ(f.gateway.reads.front().call.key, keyOf(1));

    // Built by hand to read its accepted flag afterwards; PageDown has to come back unaccepted.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
    QApplication::sendEvent(view, &other);
    EXPECT_FALSE(other.isAccepted()) << "other keys go on to the enclosing shortcuts";
    for (auto& r : f.gateway.reads)
        r.fail(QStringLiteral("gone"));
}

TEST(MessageList, ContextChangesClearTheFocusAndResetTheSearch) {
    WorkspaceFixture f(two, 1440);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    auto* view = f.ws->messageList();
    const QChar nul(0);
    // The context joins account, folder, filter and query with a NUL between them, so neighbouring
    // parts cannot run together and make two different lists look alike.
    EXPECT_EQ(f.ws->listContext(), f.accountId(0) + nul + "INBOX" + nul + "all" + nul + "");
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // The cases run in order on one fixture, each starting from the list the one before left
    // behind.
    const Case cases[] = {
        {"folder",
         [&] { test::run(f.controller.chooseFolder(WorkspaceFixture::folders(f.accountId(0))[1])); }},
        {"account", [&] { test::run(f.controller.chooseAccount(f.accountId(1))); }},
        {"filter", [&] { test::run(f.controller.setFilter(model::MailFilter::starred)); }},
        {"search", [&] { test::run(f.controller.submitSearch(QStringLiteral("  roadmap "))); }},
        {"all inboxes", [&] { test::run(f.controller.chooseAccount(std::nullopt)); }},
    };
    for (const Case& c : cases) {
        // Undoes the filter case for those after it, so that starred messages are not all that is
        // listed.
        test::run(f.controller.setFilter(model::MailFilter::all));
        f.settle();
        // A case may leave a list without rows, in which Down has nothing to mark. Choosing the
        // current account again is meant to lead back to one with rows.
        if (f.model()->conversationCount() == 0)
            test::run(f.controller.chooseAccount(f.controller.activeAccountId()));
        f.settle();
        view->setFocus();
        press(view, Qt::Key_Down);
        ASSERT_TRUE(f.ws->focusedKey().has_value()) << c.what;
        // Text that was typed but not submitted. After the change the field has to show the query
        // in force, whatever that is.
        f.ws->searchField()->setText(QStringLiteral("typed but not searched"));
        c.change(); // before the row's deferred focus has run: it must not bring the marker back
        drain();
        EXPECT_FALSE(f.ws->focusedKey().has_value()) << c.what;
        EXPECT_EQ(f.ws->searchField()->text(), f.controller.query()) << c.what;
    }
    // The last case chose all inboxes, for which the account part is a star. The query from the
    // search case is gone as well.
    EXPECT_EQ(f.ws->listContext(),
              QStringLiteral("*") + nul + f.controller.folderPath() + nul + "all" + nul + "");

    // A change within the same list (a star) keeps both.
    view->setFocus();
    press(view, Qt::Key_Down);
    f.ws->searchField()->setText(QStringLiteral("half typed"));
    // Row 3 is changed while row 0 carries the marker. Starring keeps account, folder, filter and
    // query, so the context is the same and nothing is cleared.
    test::run(f.controller.setStarred(f.model()->thread(3).latest(), true));
    drain();
    EXPECT_TRUE(f.ws->focusedKey().has_value());
    EXPECT_EQ(f.ws->searchField()->text(), QStringLiteral("half typed"));
}

TEST(MessageList, VanishedRowsLeaveTheList) {
    WorkspaceFixture f(two, 1440);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    // A copy made before the message goes. It stands for a caller that still holds a conversation
    // the list no longer has.
    const model::ThreadPreview first = f.model()->thread(0);
    ASSERT_EQ(f.model()->rowOf(first.latest().key()), 0);
    // The message goes (moved elsewhere): its row anchor goes with it and opening it does nothing.
    f.boxes[0].erase(f.boxes[0].begin());
    test::run(f.controller.refresh());
    drain();
    EXPECT_EQ(f.model()->rowOf(first.latest().key()), -1);
    EXPECT_FALSE(f.model()->holds(first.latest().key()));
    // open() has to check the stale conversation against the current list. Without that check a
    // read for a message that is gone would be sent.
    f.ws->open(first);
    drain();
    EXPECT_TRUE(f.gateway.reads.empty());
}

TEST(RowMenu, ActsOnlyOnMessagesStillListed) {
    WorkspaceFixture f(two, 1440);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    auto* view = static_cast<ui::detail::MessageListView*>(f.ws->messageList());
    auto openMenu = [&](int row) {
        // The click returns while the menu is still open, so the test can look at its entries and
        // choose one.
        QTest::mouseClick(view->viewport(), Qt::RightButton, {},
                          view->visualRect(f.model()->index(row)).center());
        drain();
        return visibleTop<QMenu>();
    };
    auto entries = [](QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions())
            out << a->text() + (a->isEnabled() ? "" : " (disabled)");
        return out;
    };

    // Row 0 is unread and starred.
    QMenu* menu = openMenu(0);
    ASSERT_NE(menu, nullptr);
    // The first entry is the address of the mailbox, disabled because it is a heading. The actions
    // therefore begin at index 1, which the indexes below count on.
    EXPECT_EQ(entries(menu), (QStringList{"alex@northwind.test (disabled)", "Mark read", "Remove star",
                                          "Move to folder\u2026", "Move to Trash"}));
    for (QAction* a : menu->actions())
        EXPECT_EQ(menu->actionGeometry(a).height(), 48) << a->text().toStdString();
    const model::MessageSummary latest = f.model()->thread(0).latest();
    // Triggering an action from code does not close the menu, so it is hidden afterwards. The
    // order matters: hiding without a choice counts as a dismissal.
    menu->actions()[1]->trigger();
    menu->hide();
    f.settle();
    ASSERT_EQ(f.gateway.count(QStringLiteral("setSeen")), 1);
    EXPECT_TRUE(f.gateway.calls.back().flag);
    EXPECT_EQ(f.gateway.calls.back().key, latest.key());

    // Dismissed: nothing.
    menu = openMenu(1);
    ASSERT_NE(menu, nullptr);
    const auto calls = f.gateway.calls.size();
    menu->hide();
    f.settle();
    EXPECT_EQ(f.gateway.calls.size(), calls);

    // Chosen after the message vanished: nothing.
    menu = openMenu(1);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions()[2]->text(), QStringLiteral("Add star"));
    // Takes the message out while its menu is open, so that the choice made next refers to a row
    // that is no longer listed.
    f.boxes[0].erase(f.boxes[0].begin() + 1);
    test::run(f.controller.refresh());
    drain();
    menu->actions()[2]->trigger();
    menu->hide();
    f.settle();
    EXPECT_EQ(f.gateway.count(QStringLiteral("setStarred")), 0);

    // "Move to Trash" goes through the home screen's trash.
    menu = openMenu(0);
    ASSERT_NE(menu, nullptr);
    menu->actions()[4]->trigger();
    menu->hide();
    f.settle();
    ASSERT_EQ(f.gateway.count(QStringLiteral("move")), 1);
    EXPECT_EQ(f.gateway.calls.back().folder, QStringLiteral("Trash"));
}

TEST(RowKeys, StarReadUnreadTrashAndTheMenuFromTheKeyboard) {
    WorkspaceFixture f(two, 1440);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    auto* view = f.ws->messageList();
    view->setFocus();
    // The list has the focus but no row is marked yet, so the key has no message to act on.
    press(view, Qt::Key_S);
    EXPECT_EQ(f.gateway.count(QStringLiteral("setStarred")), 0) << "no focused row, no action";
    press(view, Qt::Key_Down); // row 0: unread and starred
    // Kept from before the changes. Its key stays the same through them, so every later call can
    // be compared with it.
    const model::MessageSummary first = f.model()->thread(0).latest();
    ASSERT_FALSE(first.seen());
    ASSERT_TRUE(first.starred());
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers mods;
        const char* op; // the gateway call it makes, empty for none
        bool flag;
    };
    // The order is part of the test: each case starts from the state the one before left. The row
    // begins unread and starred, so S first removes the star and then sets it again, and U finds
    // something to do once and nothing the second time.
    const Case cases[] = {
        {"S removes the star", Qt::Key_S, Qt::NoModifier, "setStarred", false},
        {"S stars again", Qt::Key_S, Qt::NoModifier, "setStarred", true},
        {"Shift+U on an unread row does nothing", Qt::Key_U, Qt::ShiftModifier, "", false},
        {"U marks read", Qt::Key_U, Qt::NoModifier, "setSeen", true},
        {"U on a read row does nothing", Qt::Key_U, Qt::NoModifier, "", false},
        {"Shift+U marks unread", Qt::Key_U, Qt::ShiftModifier, "setSeen", false},
        {"Ctrl+S is no row key", Qt::Key_S, Qt::ControlModifier, "", false},
    };
    for (const Case& c : cases) {
        const auto before = f.gateway.calls.size();
        press(view, c.key, false, c.mods);
        f.settle();
        if (*c.op == 0) {
            EXPECT_EQ(f.gateway.calls.size(), before) << c.name;
            continue;
        }
        // Exactly one more call than before, so a key may not also set off a listing or a second
        // write.
        ASSERT_EQ(f.gateway.calls.size(), before + 1) << c.name;
        EXPECT_EQ(f.gateway.calls.back().op, QString::fromLatin1(c.op)) << c.name;
        EXPECT_EQ(f.gateway.calls.back().flag, c.flag) << c.name;
        EXPECT_EQ(f.gateway.calls.back().key, first.key()) << c.name;
    }

    // The menu key and Shift+F10 open the row's menu at the row.
    for (auto [key, mods] : {std::pair{int(Qt::Key_Menu), Qt::KeyboardModifiers(Qt::NoModifier)},
                             std::pair{int(Qt::Key_F10), Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
        press(view, key, false, mods);
        drain();
        QMenu* menu = visibleTop<QMenu>();
        ASSERT_NE(menu, nullptr) << key;
        EXPECT_EQ(menu->objectName(), QStringLiteral("messageRowMenu"));
        // The menu's position is in screen coordinates and is mapped into the viewport. Opened by
        // keyboard it must appear at the row, since there is no pointer position to follow.
        EXPECT_TRUE(view->viewport()->rect().contains(view->viewport()->mapFromGlobal(menu->pos())));
        menu->hide();
        f.settle();
    }

    // Delete goes through the home screen's trash, as the menu's "Move to Trash" does.
    press(view, Qt::Key_Delete);
    f.settle();
    ASSERT_EQ(f.gateway.count(QStringLiteral("move")), 1);
    EXPECT_EQ(f.gateway.calls.back().folder, QStringLiteral("Trash"));
    EXPECT_EQ(f.gateway.calls.back().key, first.key());
}

TEST(RowKeys, AreCommandsOfThePaletteForTheFocusedRow) {
    WorkspaceFixture f(two, 1440);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    EXPECT_FALSE(commandIds(f.ws->commands()).contains(QStringLiteral("row-star"))) << "no focused row";
    // Sets the marker directly, without a key press. The row commands depend on the marker and not
    // on the list having the keyboard focus.
    f.ws->setFocusedKey(f.model()->thread(0).latest().key()); // unread and starred
    const QList<ui::MailCommand> commands = f.ws->commands();
    QStringList rows;
    for (const ui::MailCommand& c : commands)
        if (c.id.startsWith(QLatin1String("row-")))
            rows << c.title + QStringLiteral(" [") + c.shortcut + QStringLiteral("]");
    // The titles follow the state of the row: it is starred and unread, so the offers are to
    // remove the star and to mark it read.
    EXPECT_EQ(rows, (QStringList{"Remove star [S]", "Mark read [U]", "Move to Trash [Delete]",
                                 "Message actions [Shift F10]"}));
    for (const ui::MailCommand& c : commands)
        if (c.id == QLatin1String("row-read"))
            test::run(c.run());
    f.settle();
    ASSERT_EQ(f.gateway.count(QStringLiteral("setSeen")), 1);
    EXPECT_TRUE(f.gateway.calls.back().flag);
}

// ---- Navigation ---------------------------------------------------------------------------------

TEST(Navigation, MailboxesAndFolders) {
    WorkspaceFixture f(two, 1440);
    ui::detail::NavigationPane* nav = f.ws->navigationPane();
    EXPECT_EQ(navTitles(nav), (QStringList{"All inboxes", "Work", "Personal", "Settings"}));
    EXPECT_TRUE(nav->item(QStringLiteral("All inboxes"))->selected());
    EXPECT_EQ(nav->item(QStringLiteral("Work"))->subtitle(), QStringLiteral("alex@northwind.test"));
    EXPECT_EQ(nav->item(QStringLiteral("Work"))->toolTip(), QStringLiteral("alex@northwind.test"));
    ASSERT_NE(nav->noFolderText(), nullptr);
    EXPECT_EQ(nav->noFolderText()->text(), QStringLiteral("Choose a mailbox to browse its folders."));

    // Before the folders are known, an Inbox row; then the folders with their role icons.
    f.gateway.autoFolders = nullptr;
    QTest::mouseClick(nav->item(QStringLiteral("Work")), Qt::LeftButton);
    f.settle();
    EXPECT_EQ(navTitles(nav), (QStringList{"All inboxes", "Work", "Personal", "Inbox", "Settings"}));
    // Two rows are selected at once, the mailbox and the folder within it.
    EXPECT_TRUE(nav->item(QStringLiteral("Inbox"))->selected());
    EXPECT_TRUE(nav->item(QStringLiteral("Work"))->selected());
    ASSERT_FALSE(f.gateway.folderLists.empty());
    // The list is completed without another click: the pane has to rebuild itself, with the
    // folders between the mailboxes and Settings.
    f.gateway.folderLists.front().complete(WorkspaceFixture::folders(f.accountId(0)));
    drain();
    EXPECT_EQ(navTitles(nav), (QStringList{"All inboxes", "Work", "Personal", "Inbox", "Drafts", "Sent",
                                           "Archive", "Junk", "Trash", "Projects", "Settings"}));
    const std::pair<const char*, const char*> icons[] = {
        {"Inbox", "inbox"}, {"Drafts", "drafts"}, {"Sent", "send"},      {"Archive", "archive"},
        {"Junk", "shield"}, {"Trash", "delete"},  {"Projects", "folder"}};
    for (const auto& [title, icon] : icons)
        EXPECT_EQ(nav->item(QString::fromUtf8(title))->leadingIcon(), QString::fromUtf8(icon)) << title;
    f.gateway.autoFolders = [](const test::GatewayCall& call) {
        return WorkspaceFixture::folders(call.account.id());
    };

    QTest::mouseClick(nav->item(QStringLiteral("Sent")), Qt::LeftButton);
    f.settle();
    EXPECT_EQ(f.controller.folderPath(), QStringLiteral("Sent"));
    EXPECT_TRUE(nav->item(QStringLiteral("Sent"))->selected());
    EXPECT_FALSE(nav->item(QStringLiteral("Inbox"))->selected());

    // With one mailbox chosen the sender is clear, so the composer opens for it without asking. In
    // the combined view of two accounts the question comes first.
    QTest::mouseClick(nav->newMessageButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !f.composedFor.empty(); }));
    EXPECT_EQ(f.composedFor.front(), f.accountId(0));

    QTest::mouseClick(nav->item(QStringLiteral("Settings")), Qt::LeftButton);
    drain();
    EXPECT_NE(f.ws->settingsDialog(), nullptr);
}

TEST(Navigation, OneAccountHasNoAllInboxes) {
    WorkspaceFixture f(one, 1440);
    // The single account is active from the start, without a choice by the user.
    EXPECT_EQ(f.controller.activeAccountId(), f.accountId(0));
    const QStringList titles = navTitles(f.ws->navigationPane());
    EXPECT_FALSE(titles.contains(QStringLiteral("All inboxes")));
    EXPECT_EQ(titles.first(), QStringLiteral("solo@vostel.test"));
    EXPECT_EQ(f.ws->navigationPane()->item(QStringLiteral("solo@vostel.test"))->toolTip(),
              QStringLiteral("solo@vostel.test"));
}

// ---- Settings -----------------------------------------------------------------------------------

TEST(Settings, AppearanceDensityAccountsAndShortcuts) {
    WorkspaceFixture f(two, 1440);
    f.ws->settings();
    drain();
    ui::detail::SettingsDialog* dialog = f.ws->settingsDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->width(), 620);
    // At least 64 pixels of the window's height stay free around the dialog, so a longer text may
    // not make it outgrow the window.
    EXPECT_LE(dialog->height(), f.window.height() - 64);
    EXPECT_EQ(dialog->accountsText()->text(),
              QStringLiteral("2 mailboxes on this device. Each keeps its own sign-in and sending identity."));
    EXPECT_TRUE(dialog->themeChoice(ui::ThemeMode::system)->isChecked());

    QTest::mouseClick(dialog->themeChoice(ui::ThemeMode::dark), Qt::LeftButton);
    // The fixture records each mode the workspace reports; one click gives exactly one report.
    EXPECT_EQ(f.themeModes, std::vector<ui::ThemeMode>{ui::ThemeMode::dark});
    EXPECT_TRUE(dialog->themeChoice(ui::ThemeMode::dark)->isChecked());
    EXPECT_FALSE(dialog->themeChoice(ui::ThemeMode::system)->isChecked());
    QTest::mouseClick(dialog->themeChoice(ui::ThemeMode::dark), Qt::LeftButton);
    EXPECT_TRUE(dialog->themeChoice(ui::ThemeMode::dark)->isChecked()) << "exactly one stays selected";

    // Measured before the switch is flipped, so the comparison does not depend on a fixed row
    // height.
    const int normal = f.ws->messageList()->visualRect(f.model()->index(0)).height();
    dialog->compactSwitch()->click();
    drain();
    EXPECT_TRUE(f.ws->compactRows());
    EXPECT_LT(f.ws->messageList()->visualRect(f.model()->index(0)).height(), normal) << "rows change at once";

    QStringList texts;
    // Gathers the text of every label at any depth in the dialog, so the check is about the
    // wording and not about the order or the layout.
    for (QLabel* l : dialog->findChildren<QLabel*>())
        texts << l->text();
    for (const char* expected :
         {"Make room for your mail",
          "Appearance",
          "Compact message rows",
          "Mail alerts",
          "Mail accounts",
          "Keyboard shortcuts",
          "New message",
          "Ctrl N",
          "Search mail",
          "Ctrl F",
          "Commands",
          "Ctrl K",
          "Refresh",
          "F5",
          "Move focus in message list",
          "\u2191 \u2193 \u00b7 Home \u00b7 End",
          "Open focused conversation",
          "Enter",
          "Star or unstar focused conversation",
          "S",
          "Mark focused conversation read",
          "U",
          "Mark focused conversation unread",
          "Shift U",
          "Move focused conversation to Trash",
          "Delete",
          "Actions of focused conversation",
          "Menu \u00b7 Shift F10",
          "Close the reader in a narrow window",
          "Esc",
          "External images stay blocked. Saved mailbox sign-ins stay separate. Mail is refreshed when you "
          "request it "
          "or return to the app."})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;

    // "Manage accounts" closes the dialog, then opens the accounts panel.
    QTest::mouseClick(dialog->manageAccounts(), Qt::LeftButton);
    drain();
    EXPECT_EQ(f.ws->settingsDialog(), nullptr);
    QDialog* panel = dialogTitled(QStringLiteral("Your mail accounts"));
    ASSERT_NE(panel, nullptr);
    panel->reject();
    drain();

    WorkspaceFixture single(one, 1440);
    single.ws->settings();
    drain();
    ASSERT_NE(single.ws->settingsDialog(), nullptr);
    EXPECT_EQ(single.ws->settingsDialog()->accountsText()->text(),
              QStringLiteral("1 mailbox on this device. Each keeps its own sign-in and sending identity."));
    // Leads straight to signing in, without the accounts panel in between, and closes the settings
    // first as "Manage accounts" does.
    QTest::mouseClick(single.ws->settingsDialog()->addMailbox(), Qt::LeftButton);
    drain();
    EXPECT_EQ(single.ws->settingsDialog(), nullptr);
    EXPECT_TRUE(single.home->signingIn());
}

// In Drafts a row is continued, not read: Enter, a double click and the row menu's "Edit draft"
// each load the draft and open the composer with it.
TEST(MessageList, ASavedDraftOpensInTheComposerByEnterDoubleClickAndTheRowMenu) {
    WorkspaceFixture f(two, 1440, 900);
    // Answers by folder: two drafts in Drafts and an empty page for anything else, so rows in the
    // list can come from Drafts alone.
    f.gateway.autoList = [&f](const test::GatewayCall& call) {
        QList<model::MessageSummary> rows;
        if (call.folder == QLatin1String("Drafts"))
            for (int uid : {1, 2})
                rows << f.summary(
                    call.account.id(), QStringLiteral("Drafts"), uid,
                    {"Alex", "alex@northwind.test", QStringLiteral("Draft %1").arg(uid), uid * 5});
        return model::MailPage(rows, false, 7);
    };
    test::run(f.controller.chooseAccount(f.accountId(0)));
    test::run(f.controller.chooseFolder(model::MailFolder(
        f.accountId(0), QStringLiteral("Drafts"), QStringLiteral("Drafts"), model::FolderKind::drafts)));
    f.settle();
    ASSERT_EQ(f.model()->conversationCount(), 2);
    auto* view = f.ws->messageList();
    view->setFocus();
    // The argument is the running total of drafts loaded so far. It answers the newest request and
    // then waits until as many composers have opened. The equality also catches a gesture that
    // loads the same draft twice.
    const auto answer = [&](size_t n) {
        ASSERT_TRUE(spinUntil([&] { return f.gateway.draftOpens.size() == n; }));
        f.gateway.draftOpens.back().complete(model::ComposeDraft(f.accountId(0), {.subject = "Draft"}));
        ASSERT_TRUE(spinUntil([&] { return f.composedFor.size() == n; }));
    };

    press(view, Qt::Key_Down);
    press(view, Qt::Key_Return);
    answer(1);
    EXPECT_EQ(f.gateway.draftOpens[0].call.key, f.model()->thread(0).latest().key());
    EXPECT_TRUE(f.gateway.reads.empty()) << "Enter on a draft does not open the reader";

    const QRect second = view->visualRect(f.model()->index(1));
    // A double click contains a single click, which must not load the draft by itself: the total
    // after it has to be two and not three.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, second.center());
    answer(2);
    EXPECT_EQ(f.gateway.draftOpens[1].call.key, f.model()->thread(1).latest().key());

    // Launched and not waited for, because the call ends after the menu has closed and the test
    // still has to choose an entry.
    async::launch(f.ws->rowMenu(f.model()->thread(0), view->mapToGlobal(QPoint(20, 20))));
    QMenu* menu = nullptr;
    // The menu is looked up below the workspace by its name and may exist before it is shown, so
    // both are polled.
    ASSERT_TRUE(spinUntil([&] {
        return (menu = f.ws->findChild<QMenu*>(QStringLiteral("messageRowMenu"))) && menu->isVisible();
    }));
    QAction* edit = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == QStringLiteral("Edit draft"))
            edit = a;
    ASSERT_NE(edit, nullptr);
    edit->trigger();
    answer(3);
}

// ---- Delete for good ----------------------------------------------------------------------------

namespace {

// Matches the exact button text and gives null if there is none.
QPushButton* buttonIn(QDialog* dialog, const QString& text) {
    for (auto* b : dialog->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Without the label it gives an empty text, so a comparison fails with a message instead of
// crashing on a null pointer.
QString confirmText(QDialog* dialog) {
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("confirmText"));
    return label ? label->text() : QString();
}

} // namespace

TEST(DeleteForGood, DeleteInTrashAsksFirstThenRemovesOnlyThatMessage) {
    WorkspaceFixture f(two, 1440);
    // Makes the fixture serve its rows from Trash. Set before the account is chosen, so the
    // listings that follow already use it.
    f.rowsFolder = QStringLiteral("Trash");
    test::run(f.controller.chooseAccount(f.accountId(0)));
    test::run(f.controller.chooseFolder(WorkspaceFixture::folders(f.accountId(0))[5]));
    f.settle();
    auto* view = f.ws->messageList();
    view->setFocus();
    press(view, Qt::Key_Down);
    const model::MessageSummary first = f.model()->thread(0).latest();
    // Everything below depends on the folder in the key: it decides between moving to Trash and
    // deleting for good.
    ASSERT_EQ(first.key().folderPath(), QStringLiteral("Trash"));
    f.ws->setFocusedKey(first.key());
    QStringList titles;
    for (const ui::MailCommand& c : f.ws->commands())
        titles << c.title;
    EXPECT_TRUE(titles.contains(QStringLiteral("Delete for good")));
    EXPECT_FALSE(titles.contains(QStringLiteral("Move to Trash")));

    // Cancel (focused) changes nothing.
    press(view, Qt::Key_Delete);
    ASSERT_TRUE(spinUntil([] { return dialogTitled(QStringLiteral("Delete for good")) != nullptr; }));
    QDialog* dialog = dialogTitled(QStringLiteral("Delete for good"));
    EXPECT_EQ(confirmText(dialog), QStringLiteral("Delete this message for good? This cannot be undone."));
    // The test goes on to press Delete again afterwards, so a cancelled question must leave the
    // row and its marker in place.
    buttonIn(dialog, QStringLiteral("Cancel"))->click();
    f.settle();
    EXPECT_EQ(f.gateway.count(QStringLiteral("deleteForGood")), 0);
    EXPECT_EQ(f.gateway.count(QStringLiteral("move")), 0) << "never moved from Trash to Trash";

    press(view, Qt::Key_Delete);
    ASSERT_TRUE(spinUntil([] { return dialogTitled(QStringLiteral("Delete for good")) != nullptr; }));
    buttonIn(dialogTitled(QStringLiteral("Delete for good")), QStringLiteral("Delete for good"))->click();
    ASSERT_TRUE(spinUntil([&] { return f.gateway.count(QStringLiteral("deleteForGood")) == 1; }));
    f.settle();
    // The call takes a list of keys. Exactly one may be in it, or other messages would be lost for
    // good.
    EXPECT_EQ(f.gateway.calls.back().keys, (QList<model::MessageKey>{first.key()}));
    EXPECT_EQ(f.controller.status(), std::optional<QString>(QStringLiteral("Deleted for good.")));
    // The message has to leave the loaded list as well, without waiting for a refresh by the user.
    for (const auto& m : f.controller.messages())
        EXPECT_NE(m.key(), first.key());
}

TEST(DeleteForGood, EmptyTrashAndJunkFromThePaletteAndTheFolderMenuNameTheCount) {
    WorkspaceFixture f(two, 1440);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    const QStringList ids = commandIds(f.ws->commands());
    EXPECT_TRUE(ids.contains(QStringLiteral("empty-trash")));
    EXPECT_TRUE(ids.contains(QStringLiteral("empty-junk")));

    // The folder menu of Trash holds "Empty Trash"; Inbox has none.
    ui::detail::NavItem* trash = f.ws->navigationPane()->item(QStringLiteral("Trash"));
    ASSERT_NE(trash, nullptr);
    // The default policy means that no menu of its own is wired to the row, so a right click on
    // Inbox cannot offer to empty it.
    EXPECT_EQ(f.ws->navigationPane()->item(QStringLiteral("Inbox"))->contextMenuPolicy(),
              Qt::DefaultContextMenu);
    // Emits what a right click on the row would emit, so the menu can be tested without a real
    // pointer.
    Q_EMIT trash->customContextMenuRequested(QPoint(4, 4));
    ASSERT_TRUE(spinUntil([] { return visibleTop<QMenu>() != nullptr; }));
    QMenu* menu = visibleTop<QMenu>();
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Empty Trash"));
    menu->actions()[0]->trigger();
    menu->close();
    // The keys are fetched before the question is asked, because the question names how many
    // messages there are.
    ASSERT_TRUE(spinUntil([&] { return f.gateway.keyLists.size() == 1; }));
    EXPECT_EQ(f.gateway.keyLists.front().call.folder, QStringLiteral("Trash"));
    const QString id = f.accountId(0);
    // The answer decides the count: two keys make the question say 2 messages, whatever the list
    // on screen holds.
    const QList<model::MessageKey> keys{{id, "Trash", 7, 3}, {id, "Trash", 7, 9}};
    f.gateway.keyLists.front().complete(keys);
    ASSERT_TRUE(spinUntil([] { return dialogTitled(QStringLiteral("Empty Trash?")) != nullptr; }));
    QDialog* dialog = dialogTitled(QStringLiteral("Empty Trash?"));
    EXPECT_EQ(confirmText(dialog),
              QStringLiteral("Delete 2 messages in Trash for good? This cannot be undone."));
    buttonIn(dialog, QStringLiteral("Empty Trash"))->click();
    ASSERT_TRUE(spinUntil([&] { return f.gateway.count(QStringLiteral("deleteForGood")) == 1; }));
    // Exactly the keys that were counted are deleted. A message reaching Trash after the question
    // was asked is therefore not among them.
    EXPECT_EQ(f.gateway.calls.back().keys, keys);
    f.settle();
    EXPECT_EQ(f.controller.status(), std::optional<QString>(QStringLiteral("Trash emptied.")));

    // An empty Junk says so instead of asking.
    for (const ui::MailCommand& c : f.ws->commands())
        if (c.id == QLatin1String("empty-junk"))
            async::launch(c.run());
    ASSERT_TRUE(spinUntil([&] { return f.gateway.keyLists.size() == 2; }));
    f.gateway.keyLists.back().complete(QList<model::MessageKey>{});
    drain();
    EXPECT_EQ(dialogTitled(QStringLiteral("Empty Junk?")), nullptr);
    // Still the one deletion from emptying Trash: with no keys there is neither a question nor a
    // call.
    EXPECT_EQ(f.gateway.count(QStringLiteral("deleteForGood")), 1);
}
