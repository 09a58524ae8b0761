// The home screen's flows over the real controller and vault, a scripted gateway, a recording alerts
// port and the real desktop host client on an in-process messenger.
#include "support/async_test.h"
#include "support/gateway_double.h"
#include "support/memory_secret_store.h"
#include "support/screenshot.h"

#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/sign_in/sign_in.h"
#include "app/ui/theme/theme.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace vostel;
using test::drain;
using test::spinUntil;

namespace {

// Records what the home screen asks of the alerts port and answers without ever suspending, so a
// test can check the calls as soon as the flow has run. The switch is a plain flag: setEnabled()
// stores it, readEnabled() reads it back.
class RecordingAlerts : public ui::AlertsPort {
public:
    std::vector<bool> setCalls;
    std::vector<QString> cancelled;
    // The callback that was handed over in initialize(). Tests call it with an account id to play
    // a click on a notification; it is empty until then, and calling an empty std::function
    // throws.
    std::function<void(QString)> launch;
    bool enabled = false;
    QCoro::Task<void> initialize(std::function<void(QString)> onLaunch) override {
        launch = std::move(onLaunch);
        co_return;
    }
    QCoro::Task<bool> readEnabled() override { co_return enabled; }
    // Reports success for both on and off. Repeated calls with the same value are recorded too,
    // which is how a restart becomes visible in setCalls.
    QCoro::Task<bool> setEnabled(bool on) override {
        setCalls.push_back(on);
        enabled = on;
        co_return true;
    }
    QCoro::Task<void> cancelAccount(QString id) override {
        cancelled.push_back(id);
        co_return;
    }
};

// Finds a top-level dialog by its exact window title. The visibility check skips a dialog that has
// been closed but not yet deleted, so null means that nothing with this title is on screen.
QDialog* openDialog(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle() == title)
            return d;
    return nullptr;
}

// The counterpart of openDialog() for sheets, which are looked up through BottomSheet's own list
// for the context widget. The compact tests use both helpers to prove that a surface is a sheet
// and not a dialog.
ui::BottomSheet* openSheet(QWidget* context, const QString& title) {
    for (ui::BottomSheet* sheet : ui::BottomSheet::openSheets(context))
        if (sheet->title() == title)
            return sheet;
    return nullptr;
}

// Collects the accessible names of the rows, in the order of findChildren(), so that one
// comparison checks which rows exist, their order and what a screen reader is told.
QStringList rowNames(QWidget* sheet) {
    QStringList names;
    for (auto* row : sheet->findChildren<QPushButton*>(QStringLiteral("sheetRow")))
        names << row->accessibleName();
    return names;
}

// Needs the whole label text to match. isVisibleTo() asks whether the label would show if the
// parent did, so a label hidden inside the parent does not count, while the state of the window
// around it plays no part.
bool showsText(QWidget* parent, const QString& text) {
    for (auto* label : parent->findChildren<QLabel*>())
        if (label->text() == text && label->isVisibleTo(parent))
            return true;
    return false;
}

// Delivers the event directly and synchronously to the target. `pos` is in the target's
// coordinates and may lie far outside it; `buttons` is the state after the event, hence no button
// for a release.
void sendMouse(QWidget* target, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
    QMouseEvent event(type, pos, target->mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Drags the sheet's handle by `dy` pixels (negative: upwards) and lets go.
void dragHandle(ui::BottomSheet* sheet, int dy) {
    // The events go to the panel itself, at half its width and 18 pixels below its top edge. The
    // move covers half the way and the release all of it: for dy = -2000 the pointer is at -1000
    // and then -2000 from the handle.
    QWidget* panel = sheet->panel();
    const QPoint handle(panel->width() / 2, 18);
    sendMouse(panel, QEvent::MouseButtonPress, handle, Qt::LeftButton);
    sendMouse(panel, QEvent::MouseMove, handle + QPoint(0, dy / 2), Qt::LeftButton);
    sendMouse(panel, QEvent::MouseButtonRelease, handle + QPoint(0, dy), Qt::NoButton);
}

// The compact presentation for one test.
struct CompactPresentation {
    // The presentation is global state, so the destructor puts the desktop one back even when a
    // failed ASSERT leaves the test early. Declare this before Home: the screen is then built,
    // used and destroyed while the compact presentation is in force.
    CompactPresentation() { ui::setPresentation(ui::Presentation::compact); }
    ~CompactPresentation() { ui::setPresentation(ui::Presentation::desktop); }
};

// Everything one test needs, already started: stored accounts, controller, host client and a
// visible home screen. The order of the members matters, because the vault refers to the store,
// the controller to the gateway and the vault, and the screen to the controller, the alerts and
// the host. The window comes after these and so is destroyed before them.
struct Home {
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    test::GatewayDouble gateway;
    state::MailController controller{gateway, vault};
    RecordingAlerts alerts;
    engine::Messenger messenger;
    // The native end of the messenger. A notify() here reaches the DesktopHost on the app side, as
    // a message from the running desktop window would.
    engine::MethodChannel hostChannel{messenger.hostSide(), QStringLiteral("vostel.mail/windows")};
    std::unique_ptr<services::DesktopHost> host;
    QWidget window;
    ui::MailHome* home = nullptr;
    // Counts how often the workspace surface was built, so a test can tell "never" from "once".
    int workspaces = 0;
    // The sender's account id for each composer that was opened, in order. Its size doubles as the
    // number of composers opened so far.
    std::vector<QString> composedFor;
    std::shared_ptr<async::Completer<void>> composerOpen;

    // Accounts are saved first, then `prepare` may damage the store, and only then is the screen
    // created. A test can thus have real saved accounts whose reading fails at start. `mailto`
    // plays the link given on the command line.
    explicit Home(int accounts, std::optional<QString> mailto = std::nullopt,
                  const std::function<void(test::MemorySecretStore&)>& prepare = {}) {
        // With these handlers set the gateway answers by itself: writes succeed, listings and
        // folders are empty. A test that clears autoWrite has to complete the pending writes on
        // its own.
        gateway.autoWrite = [](const test::GatewayCall&) {};
        gateway.autoList = [](const test::GatewayCall&) { return model::MailPage({}, false, 1); };
        gateway.autoFolders = [](const test::GatewayCall&) { return QList<model::MailFolder>(); };
        for (int i = 0; i < accounts; ++i)
            test::run(
                vault.add(QStringLiteral("user%1@vostel.test").arg(i), QString(), QStringLiteral("pw")));
        if (prepare)
            prepare(store);
        host = std::make_unique<services::DesktopHost>(messenger.appSide(), mailto);
        // Answers every call to the host with an empty success. It is set before initialize()
        // runs, so a call made during start already finds its handler.
        hostChannel.setMethodCallHandler(
            [](const engine::MethodCall&, std::function<void(engine::MethodReply)> reply) {
                reply(engine::MethodReply::success(engine::EncodableValue()));
            });
        test::run(host->initialize());
        window.resize(1200, 900);
        ui::MailHomeSurfaces surfaces;
        surfaces.workspace = [this](ui::MailHome&) {
            ++workspaces;
            return new QLabel(QStringLiteral("workspace"));
        };
        surfaces.composer = [this](QWidget*,
                                   std::shared_ptr<model::ComposeDraft> draft) -> QCoro::Task<void> {
            // The sender is recorded before the coroutine suspends, so composedFor grows as soon
            // as the composer opens, while the compose flow stays unfinished until
            // closeComposer().
            composedFor.push_back(draft->accountId);
            composerOpen = std::make_shared<async::Completer<void>>();
            auto open = composerOpen->future();
            co_await open;
        };
        home = new ui::MailHome(
            controller, alerts, *host, ui::ThemeMode::system, [](ui::ThemeMode) {}, std::move(surfaces),
            &window);
        home->resize(1200, 900);
        // The window has to be shown, since the tests rely on real visibility, layout and keyboard
        // focus.
        window.show();
        // Start is over when both the controller has loaded its accounts and the alert state has
        // been read. The drain() afterwards lets the work queued by these two finish before the
        // test looks at the screen.
        spinUntil([&] { return controller.initialized() && home->alertState().ready; });
        drain();
    }
    // Lets the waiting composer return. Without an opened composer it only drains. The drain() is
    // what allows the compose flow to resume, so composing() is false by the time this returns.
    void closeComposer() {
        if (composerOpen)
            composerOpen->complete();
        drain();
    }
};

} // namespace

// The count shows more than the view's name does: without accounts the workspace is not even
// built, and with an account it is built exactly once.
TEST(MailHome, ShowsWelcomeWithoutAccountsAndTheWorkspaceWithThem) {
    Home none(0);
    EXPECT_EQ(none.home->currentView(), QStringLiteral("welcome"));
    EXPECT_EQ(none.workspaces, 0);

    Home one(1);
    EXPECT_EQ(one.home->currentView(), QStringLiteral("workspace"));
    EXPECT_EQ(one.workspaces, 1);
}

TEST(MailHome, SavedAccountsThatCannotBeReadAreRemovedOnlyAfterTheUserConfirms) {
    const QString list = services::SecureAccountVault::listKey;
    // The account is saved properly, and only the reading of the list is marked unreadable. The
    // screen then falls back to the welcome view although the password entry is still in the
    // store.
    Home home(1, std::nullopt, [&](test::MemorySecretStore& s) { s.unreadableReads.insert(list); });
    EXPECT_EQ(home.home->currentView(), QStringLiteral("welcome"));
    auto* welcome = home.home->findChild<ui::MailEmptyState*>(QStringLiteral("welcome"));
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->message(),
              QStringLiteral("Saved accounts could not be opened on this device. Remove them "
                             "and sign in again?"));
    auto* remove = home.home->findChild<QPushButton*>(QStringLiteral("removeUnreadableAccounts"));
    ASSERT_TRUE(remove);
    EXPECT_TRUE(remove->isVisible());
    EXPECT_TRUE(home.store.values.contains(list)) << "nothing is removed before the user confirms";
    // The password has a key of its own, apart from the list. Exactly one is expected for one
    // account, and its key is kept here to check after the removal.
    const QStringList others = QStringList(home.store.values.keys()).filter(QStringLiteral(".password"));
    ASSERT_EQ(others.size(), 1);

    QTest::mouseClick(remove, Qt::LeftButton);
    // Waits for the store and the screen together, because the button disappears only after the
    // removal has gone through the controller.
    EXPECT_TRUE(spinUntil([&] { return !home.store.values.contains(list) && !remove->isVisible(); }));
    EXPECT_TRUE(home.store.values.contains(others.first())) << "only the unreadable list is removed";
    EXPECT_FALSE(home.controller.storedAccountsUnreadable());
    EXPECT_NE(welcome->message(), QStringLiteral("Saved accounts could not be opened on this device. Remove "
                                                 "them and sign in again?"));

    // Storage that does not answer is not offered for removal.
    Home down(1, std::nullopt, [&](test::MemorySecretStore& s) { s.failingReads.insert(list); });
    // The button exists in both cases and is merely hidden here, so the test has to ask for its
    // visibility and not for its presence.
    auto* downRemove = down.home->findChild<QPushButton*>(QStringLiteral("removeUnreadableAccounts"));
    ASSERT_TRUE(downRemove);
    EXPECT_FALSE(downRemove->isVisible());
    EXPECT_EQ(down.home->findChild<ui::MailEmptyState*>(QStringLiteral("welcome"))->message(),
              QStringLiteral("Saved accounts could not be opened safely. Try restarting your device."));
}

TEST(MailHome, NewMessageAsksForTheSenderOnlyInAllInboxesWithSeveralAccounts) {
    Home one(1);
    // The flow starts at once and stays suspended in the composer. The shared task is kept in a
    // variable so that it lives on while the test acts on the screen.
    auto c1 = async::share(one.home->compose());
    drain();
    EXPECT_EQ(openDialog(QStringLiteral("Send from")), nullptr);
    ASSERT_EQ(one.composedFor.size(), 1u);
    one.closeComposer();
    EXPECT_FALSE(one.home->composing());

    Home two(2);
    auto c2 = async::share(two.home->compose());
    drain();
    QDialog* chooser = openDialog(QStringLiteral("Send from"));
    ASSERT_NE(chooser, nullptr);
    auto rows = chooser->findChildren<QPushButton*>();
    ASSERT_EQ(rows.size(), 2);
    // The second row is clicked on purpose: a chooser that ignored the click and took the first
    // account would fail the check below.
    QTest::mouseClick(rows[1], Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return two.composedFor.size() == 1; }));
    EXPECT_EQ(two.composedFor[0], two.controller.accounts()[1].id());
    two.closeComposer();
}

TEST(MailHome, AMailLinkAlwaysAsksTheSenderAndIsDroppedWhileComposing) {
    Home home(1, QStringLiteral("mailto:bob@vostel.test?subject=Hi"));
    // The link from the command line is handled after start, with the sender choice even for one account.
    QDialog* chooser = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (chooser = openDialog(QStringLiteral("Send from"))) != nullptr; }));
    // With one account the chooser has a single button, so index 0 is that account.
    QTest::mouseClick(chooser->findChildren<QPushButton*>()[0], Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return home.composedFor.size() == 1; }));
    EXPECT_TRUE(home.home->composing());

    // A second link while the composer is open is dropped with its message.
    auto& hostSide = home.hostChannel;
    hostSide.notify("mailTo", engine::EncodableValue("mailto:carol@vostel.test"));
    ASSERT_TRUE(spinUntil([&] { return ui::MessageBar::current(home.home) != nullptr; }));
    EXPECT_EQ(
        ui::MessageBar::current(home.home)->text(),
        QStringLiteral("Finish or close the current message or sign-in, then open the mail link again."));
    // The refused link is used up and not kept, so it cannot open by itself once the composer has
    // closed.
    EXPECT_FALSE(home.host->pendingMailto());
    home.closeComposer();

    // Dismissing the sender choice drops a link silently.
    hostSide.notify("mailTo", engine::EncodableValue("mailto:dave@vostel.test"));
    ASSERT_TRUE(spinUntil([&] { return (chooser = openDialog(QStringLiteral("Send from"))) != nullptr; }));
    chooser->reject();
    EXPECT_TRUE(spinUntil([&] { return !home.home->openingMailLink(); }));
    // Still the one composer from the first link; neither the refused nor the dismissed link added
    // another.
    EXPECT_EQ(home.composedFor.size(), 1u);
}

TEST(MailHome, NotificationClickWhileSigningInShowsItsMessageAndChangesNothing) {
    Home home(2);
    // The flow stays suspended in its dialog, which keeps signingIn() true for the checks that
    // follow.
    auto signing = async::share(home.home->signIn());
    drain();
    ASSERT_TRUE(home.home->signingIn());
    // The active account is remembered and compared later, so the test does not depend on which
    // mailbox is selected after start.
    const auto before = home.controller.activeAccountId();
    ASSERT_TRUE(home.alerts.launch);
    home.alerts.launch(home.controller.accounts()[0].id());
    ASSERT_TRUE(spinUntil([&] { return ui::MessageBar::current(home.home) != nullptr; }));
    EXPECT_EQ(ui::MessageBar::current(home.home)->text(),
              QStringLiteral("Finish or close the current message or sign-in before switching mailboxes."));
    EXPECT_EQ(home.controller.activeAccountId(), before);
    // Closing the dialog ends the sign-in. The next click on a notification is then accepted and
    // switches to the second account, which shows that the refusal was tied to the open flow.
    openDialog(QStringLiteral("Add your mailbox"))->reject();
    ASSERT_TRUE(spinUntil([&] { return signing.isReady(); }));

    home.alerts.launch(home.controller.accounts()[1].id());
    ASSERT_TRUE(
        spinUntil([&] { return home.controller.activeAccountId() == home.controller.accounts()[1].id(); }));
}

TEST(MailHome, ASignInWhileAlertsAreOnRestartsTheScheduler) {
    Home home(1);
    auto on = async::share(home.home->backgroundEnabled(true));
    ASSERT_TRUE(spinUntil([&] { return on.isReady(); }));
    EXPECT_TRUE(home.home->alertState().enabled);
    auto signing = async::share(home.home->signIn());
    drain();
    openDialog(QStringLiteral("Add your mailbox"))->reject();
    ASSERT_TRUE(spinUntil([&] { return signing.isReady(); }));
    // The first true comes from switching the alerts on, the second from the end of the sign-in
    // flow. That flow was dismissed and added no account, so the restart does not depend on its
    // success.
    EXPECT_EQ(home.alerts.setCalls, (std::vector<bool>{true, true}));
}

TEST(AccountsPanel, RowsFollowTheControllerAndThemeChoiceCloses) {
    // With the application's style sheet, which sets the buttons' minimum sizes.
    ui::applyTheme(qApp, ui::Brightness::light);
    Home one(1);
    auto panel = async::share(one.home->accounts());
    drain();
    QDialog* dialog = openDialog(QStringLiteral("Your mail accounts"));
    ASSERT_NE(dialog, nullptr);
    // A combined inbox would only repeat the single account, so this row appears from two accounts
    // on, as the end of the test checks.
    EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("allInboxesRow")), nullptr);
    auto* row = dialog->findChild<QPushButton*>(QStringLiteral("accountRow"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("rowTitle"))->text(),
              QStringLiteral("user0@vostel.test"));
    EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("rowSubtitle"))->text(),
              QStringLiteral("user0@vostel.test"));

    // A sign-in problem adds the attention line; it goes when the problem is cleared.
    one.gateway.autoList = [](const test::GatewayCall&) -> model::MailPage {
        throw model::MailboxReauthenticationRequired("Sign in to this mailbox again.");
    };
    test::run(one.controller.refresh());
    drain();
    // The row and its subtitle are looked up again after the refresh, because the panel may have
    // rebuilt its rows and the earlier pointer would then be stale.
    row = dialog->findChild<QPushButton*>(QStringLiteral("accountRow"));
    auto* subtitle = row->findChild<QLabel*>(QStringLiteral("rowSubtitle"));
    EXPECT_TRUE(subtitle->text().endsWith("\nSign-in needs attention"));
    drain();
    EXPECT_GE(subtitle->height(), subtitle->sizeHint().height()) << "the row is tall enough for both lines";

    // The mode already chosen still closes the panel.
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("themeSystem")), Qt::LeftButton);
    // Home starts in the system mode, so this click changes no setting; the panel's task has to
    // finish all the same.
    ASSERT_TRUE(spinUntil([&] { return panel.isReady(); }));

    Home two(2);
    auto panel2 = async::share(two.home->accounts());
    drain();
    EXPECT_NE(openDialog(QStringLiteral("Your mail accounts"))
                  ->findChild<QPushButton*>(QStringLiteral("allInboxesRow")),
              nullptr);
    openDialog(QStringLiteral("Your mail accounts"))->reject();
}

TEST(AccountsPanel, CancellingRemovalChangesNothingRemovingCancelsAlerts) {
    Home two(2);
    // A copy, not a reference: the account leaves the controller's list during the test, and its
    // id is still needed for the last check.
    const auto account = two.controller.accounts()[1];
    auto removing = async::share(two.home->removeAccount(account));
    drain();
    QDialog* confirm = openDialog(QStringLiteral("Remove this account?"));
    ASSERT_NE(confirm, nullptr);
    confirm->reject();
    ASSERT_TRUE(spinUntil([&] { return removing.isReady(); }));
    EXPECT_EQ(two.controller.accounts().size(), 2);
    EXPECT_TRUE(two.alerts.cancelled.empty());

    auto again = async::share(two.home->removeAccount(account));
    drain();
    // Accepting the dialog directly stands for the confirming button. The account is removed and
    // its alerts are cancelled exactly once, under its own id.
    openDialog(QStringLiteral("Remove this account?"))->accept();
    ASSERT_TRUE(spinUntil([&] { return again.isReady(); }));
    EXPECT_EQ(two.controller.accounts().size(), 1);
    EXPECT_EQ(two.alerts.cancelled, std::vector<QString>{account.id()});
}

TEST(MailHome, ASuccessfulSignInThroughTheFormEndsTheFlow) {
    Home home(0);
    auto signing = async::share(home.home->signIn());
    drain();
    // In the desktop presentation the dialog itself is the sign-in form, hence the cast. In the
    // compact one the form is a child of the sheet.
    auto* form = qobject_cast<ui::AccountSignIn*>(openDialog(QStringLiteral("Add your mailbox")));
    ASSERT_NE(form, nullptr);
    QTest::keyClicks(form->addressField(), "new@vostel.test");
    QTest::keyClicks(form->passwordField(), "pw");
    QTest::mouseClick(form->submitButton(), Qt::LeftButton);
    // The flow ends by itself after the successful sign-in; nothing here closes the dialog.
    ASSERT_TRUE(spinUntil([&] { return signing.isReady(); }));
    EXPECT_EQ(home.controller.accounts().size(), 1);
    EXPECT_FALSE(home.home->signingIn());
    EXPECT_EQ(home.home->currentView(), QStringLiteral("workspace"));
}

TEST(MailHome, TheFolderPickerIsADraggableSheetWithoutTheMessagesOwnFolder) {
    Home home(1);
    const QString id = home.controller.accounts()[0].id();
    // Home has started with an empty folder list. These folders only reach the controller through
    // the refresh below.
    home.gateway.autoFolders = [](const test::GatewayCall& call) {
        return QList<model::MailFolder>{model::MailFolder(call.account.id(), QStringLiteral("INBOX"),
                                                          QStringLiteral("Inbox"), model::FolderKind::inbox),
                                        model::MailFolder(call.account.id(), QStringLiteral("Archive"),
                                                          QStringLiteral("Archive"),
                                                          model::FolderKind::archive),
                                        model::MailFolder(call.account.id(), QStringLiteral("Trash"),
                                                          QStringLiteral("Trash"), model::FolderKind::trash)};
    };
    test::run(home.controller.refresh()); // folders are loaded after the listing
    drain();
    model::MessageSummary::Fields f;
    // The message lies in INBOX, so of the three folders only Archive and Trash may be offered.
    f.key = model::MessageKey(id, QStringLiteral("INBOX"), 1, 5);
    f.subject = QStringLiteral("Quarterly report");
    f.date = QDateTime::currentDateTime();
    const model::MessageSummary message(f);

    auto* opener = home.home->findChild<QLabel*>(); // stands in for the button that opened the picker
    // A label takes no keyboard focus by default. It needs a policy before it can play the opener
    // whose focus is restored at the end.
    opener->setFocusPolicy(Qt::StrongFocus);
    opener->setFocus();
    ASSERT_TRUE(spinUntil([&] { return opener->hasFocus(); }));
    auto dismissed = async::share(home.home->move(message));
    ui::BottomSheet* sheet = nullptr;
    // The condition also stores the sheet it finds, so the pointer is valid once the wait has
    // succeeded.
    ASSERT_TRUE(
        spinUntil([&] { return (sheet = openSheet(home.home, QStringLiteral("Move to"))) != nullptr; }));
    EXPECT_TRUE(showsText(sheet, QStringLiteral("user0@vostel.test")));
    EXPECT_EQ(rowNames(sheet), (QStringList{"Archive", "Trash"}));
    // The sheet opens at 55 percent of the 900 pixel high screen, which is 495; two pixels of
    // rounding are allowed.
    EXPECT_NEAR(sheet->panelHeight(), 900 * 0.55, 2);
    // The keyboard stays inside the sheet: Tab goes round its rows.
    QStringList visited;
    // Five steps over two rows go round twice and begin a third time, so both the wrap at the end
    // and the order are covered.
    for (int i = 0; i < 5; ++i) {
        // The key goes to the widget that has the focus, as a real key press would, and to the
        // sheet itself while nothing has it.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet, Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_TRUE(focused && sheet->isAncestorOf(focused));
        visited << focused->accessibleName();
    }
    EXPECT_EQ(visited, (QStringList{"Archive", "Trash", "Archive", "Trash", "Archive"}));
    test::saveScreenshot(&home.window, QStringLiteral("move-sheet-desktop"));
    // Up to the full height, then down to the minimum, which closes it without moving anything.
    dragHandle(sheet, -2000);
    // The drag asks for far more than there is, and the height stops at the 900 pixels of the
    // screen.
    EXPECT_EQ(sheet->panelHeight(), 900);
    EXPECT_TRUE(sheet->isVisible());
    dragHandle(sheet, 2000);
    ASSERT_TRUE(spinUntil([&] { return dismissed.isReady(); }));
    EXPECT_EQ(home.gateway.count(QStringLiteral("move")), 0);
    EXPECT_TRUE(opener->hasFocus()); // the keyboard is back where it was

    auto moving = async::share(home.home->move(message));
    ASSERT_TRUE(
        spinUntil([&] { return (sheet = openSheet(home.home, QStringLiteral("Move to"))) != nullptr; }));
    QTest::mouseClick(sheet->findChildren<QPushButton*>(QStringLiteral("sheetRow")).first(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return moving.isReady(); }));
    ASSERT_EQ(home.gateway.count(QStringLiteral("move")), 1);
    // The first row is Archive. Looking at the last recorded call works because the move is the
    // latest thing asked of the gateway.
    EXPECT_EQ(home.gateway.calls.back().folder, QStringLiteral("Archive"));
}

TEST(CompactSurfaces, TheSenderChoiceIsASheetOfEveryAccount) {
    CompactPresentation compact;
    Home home(2);
    auto choosing = async::share(home.home->chooseSender());
    ui::BottomSheet* sheet = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (sheet = openSheet(home.home, QStringLiteral("Send from"))) != nullptr; }));
    EXPECT_EQ(openDialog(QStringLiteral("Send from")), nullptr);
    EXPECT_TRUE(showsText(sheet, QStringLiteral("Send from")));
    // An account without a label shows its address as the label and again below it.
    EXPECT_EQ(rowNames(sheet),
              (QStringList{"user0@vostel.test, user0@vostel.test", "user1@vostel.test, user1@vostel.test"}));
    // Four fifths of 900 pixels, so the sheet may be at most 720 high, whatever its rows would
    // need.
    EXPECT_LE(sheet->panelHeight(), int(900 * 0.8));
    QTest::mouseClick(sheet->findChildren<QPushButton*>(QStringLiteral("sheetRow")).last(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return choosing.isReady(); }));
    // Checked with ASSERT because the next line reads the account out of the optional, which must
    // not be empty then.
    ASSERT_TRUE(choosing.get().has_value());
    EXPECT_EQ(choosing.get()->id(), home.controller.accounts()[1].id());

    // Dismissing answers none.
    auto dismissed = async::share(home.home->chooseSender());
    ASSERT_TRUE(
        spinUntil([&] { return (sheet = openSheet(home.home, QStringLiteral("Send from"))) != nullptr; }));
    // Escape ends the choice with an empty optional, which keeps "dismissed" apart from any
    // account.
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return dismissed.isReady(); }));
    EXPECT_FALSE(dismissed.get().has_value());
}

TEST(CompactSurfaces, TheSignInSheetCannotBeDismissedWhileSigningIn) {
    CompactPresentation compact;
    Home home(0);
    auto signing = async::share(home.home->signIn());
    ui::BottomSheet* sheet = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] { return (sheet = openSheet(home.home, QStringLiteral("Add your mailbox"))) != nullptr; }));
    EXPECT_EQ(openDialog(QStringLiteral("Add your mailbox")), nullptr);
    auto* form = sheet->findChild<ui::AccountSignIn*>();
    ASSERT_NE(form, nullptr);
    // The drag handle replaces the close button, and no field takes the focus (no keyboard pops up).
    EXPECT_FALSE(form->closeButton()->isVisibleTo(sheet));
    EXPECT_FALSE(form->addressField()->hasFocus());
    EXPECT_TRUE(form->isVisibleTo(sheet));

    // The sheet grows with the form's error lines instead of hiding the button below them.
    const int before = sheet->panelHeight();
    // Submitting the empty form brings up the error lines. The wait is needed as the sheet may
    // only grow after a new layout pass.
    QTest::mouseClick(form->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return sheet->panelHeight() > before; }));
    EXPECT_EQ(form->addressMessage(), QStringLiteral("Enter a full email address."));

    home.gateway.autoWrite = nullptr; // the proof against the provider waits for the test
    QTest::keyClicks(form->addressField(), "new@vostel.test");
    QTest::keyClicks(form->passwordField(), "pw");
    QTest::keyClick(form->passwordField(), Qt::Key_Return);
    // Both conditions matter: the form is busy and its write is really waiting in the gateway, so
    // the attempts to close below happen in the middle of the sign-in.
    ASSERT_TRUE(spinUntil([&] { return form->busy() && !home.gateway.writes.empty(); }));
    QTest::keyClick(form->passwordField(), Qt::Key_Escape);
    QTest::keyClick(sheet, Qt::Key_Escape);
    QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(4, 4)); // the scrim
    drain();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(signing.isReady());
    // Completes the waiting writes one at a time. The drain() lets the sign-in go on and perhaps
    // issue another write, which the loop then picks up.
    while (!home.gateway.writes.empty()) {
        home.gateway.writes.front().complete();
        home.gateway.writes.pop_front();
        drain();
    }
    ASSERT_TRUE(spinUntil([&] { return signing.isReady(); }));
    EXPECT_EQ(home.controller.accounts().size(), 1);
    EXPECT_TRUE(ui::BottomSheet::openSheets(home.home).isEmpty());

    // When idle, the scrim closes it without saving anything.
    home.gateway.autoWrite = [](const test::GatewayCall&) {};
    auto again = async::share(home.home->signIn());
    ASSERT_TRUE(spinUntil(
        [&] { return (sheet = openSheet(home.home, QStringLiteral("Add your mailbox"))) != nullptr; }));
    QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_TRUE(spinUntil([&] { return again.isReady(); }));
    // Still only the account from the first sign-in, so closing an idle sheet has added nothing.
    EXPECT_EQ(home.controller.accounts().size(), 1);
    EXPECT_FALSE(home.home->signingIn());
}

TEST(CompactSurfaces, TheAccountsPanelIsASheetWithTheTextsForOtherPlatforms) {
    CompactPresentation compact;
    Home home(2);
    auto panel = async::share(home.home->accounts());
    ui::BottomSheet* sheet = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] { return (sheet = openSheet(home.home, QStringLiteral("Your mail accounts"))) != nullptr; }));
    EXPECT_EQ(openDialog(QStringLiteral("Your mail accounts")), nullptr);
    // The whole text is compared, so the wording for the compact presentation cannot change
    // unnoticed.
    EXPECT_TRUE(showsText(
        sheet, QStringLiteral("Optional checks about every 15 minutes. Android may delay them. Message "
                              "contents stay out of notifications.")));
    EXPECT_TRUE(showsText(
        sheet, QStringLiteral("Passwords and sign-in sessions are encrypted on this device. Remote "
                              "images are blocked. Mail refreshes when you return or pull to refresh. "
                              "Optional periodic alerts are not instant push.")));
    ASSERT_NE(sheet->findChild<QPushButton*>(QStringLiteral("allInboxesRow")), nullptr);
    const auto rows = sheet->findChildren<QPushButton*>(QStringLiteral("accountRow"));
    ASSERT_EQ(rows.size(), 2);
    // Choosing an account closes the panel and switches the mailbox. The two are awaited
    // separately, since the switch may complete after the panel's task.
    QTest::mouseClick(rows[1], Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return panel.isReady(); }));
    ASSERT_TRUE(
        spinUntil([&] { return home.controller.activeAccountId() == home.controller.accounts()[1].id(); }));

    // A notification click closes the open sheet before it switches the mailbox.
    auto again = async::share(home.home->accounts());
    ASSERT_TRUE(
        spinUntil([&] { return openSheet(home.home, QStringLiteral("Your mail accounts")) != nullptr; }));
    // The second account is active at this point, so a click for the first one makes the switch
    // visible. Unlike an open sign-in, the accounts panel does not make the screen refuse the
    // click.
    home.alerts.launch(home.controller.accounts()[0].id());
    ASSERT_TRUE(spinUntil([&] { return again.isReady(); }));
    ASSERT_TRUE(
        spinUntil([&] { return home.controller.activeAccountId() == home.controller.accounts()[0].id(); }));
}
