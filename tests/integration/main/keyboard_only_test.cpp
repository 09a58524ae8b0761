// A keyboard-only user in the local provider, on the desktop workspace with the real composer: read
// a message, star it, move it to Archive, delete another, reply and send a new message, without a
// single mouse event. Each key goes to whatever has the focus, as a keyboard delivers it; each result is read
// back from the servers.
#include "integration/imap/sandbox_helpers.h"
#include "support/async_test.h"
#include "support/memory_secret_store.h"
#include "support/quiet_alerts.h"

#include "app/main/app_main.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "app/state/mail_controller.h"
#include "app/ui/compose_page/compose_page.h"
#include "app/ui/desktop_mail_workspace/desktop_mail_workspace.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/reader_pane/reader_pane.h"
#include "app/ui/theme/theme.h"
#include "engine/messenger.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

using namespace vostel;
using test::spinUntil;

namespace {

// Keys to the focused widget, as the window system delivers them (shortcuts first).
QWidget* focus() {
    // This is null whenever no window of the application is active, even if a widget was focused
    // before. The helpers below therefore check it before they send a key.
    return QApplication::focusWidget();
}
// A failed ASSERT leaves only this helper, not the test that called it. A lost focus is recorded
// as a failure here, and the test goes on to its next check.
void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* w = focus();
    ASSERT_NE(w, nullptr) << "nothing has the keyboard";
    QTest::keyClick(w, Qt::Key(k), mods);
}
// The focus is looked up once, so the whole text goes to the same widget even if the focus moves
// while it is typed.
void type(const QString& text) {
    QWidget* w = focus();
    ASSERT_NE(w, nullptr) << "nothing has the keyboard";
    QTest::keyClicks(w, text);
}
// Tab until `target` has the focus (at most `limit` presses): the way a keyboard user gets there.
bool tabTo(QWidget* target, int limit = 60) {
    // The target is compared before each press, so a widget that already has the focus costs no
    // key. The limit ends the loop when the tab order goes round without passing the target.
    for (int i = 0; i < limit && focus() != target; ++i) {
        // Focus can be lost between two presses, for example when a window closes, and keyClick()
        // needs a widget.
        if (!focus())
            return false;
        QTest::keyClick(focus(), Qt::Key_Tab);
    }
    // Compared once more, because the last press the limit allows may be the one that lands on the
    // target.
    return focus() == target;
}
// What the window manager does when a popup menu or a dialog closes: the main window is active
// again (the offscreen platform leaves no window active).
void windowManagerActivates(QWidget* window) {
    test::drain(); // the platform's own news of the closed window comes first
    // While another menu or modal dialog is open the keyboard belongs to it, so the main window is
    // left inactive and the call does nothing.
    if (!QApplication::activePopupWidget() && !QApplication::activeModalWidget())
        QApplication::setActiveWindow(window);
}
// A closed dialog can stay among the top-level widgets until it is deleted, so only a visible one
// counts. The order of that list is not defined, so callers rely on one dialog being open at a
// time.
QDialog* dialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}
// The test waits on this in both directions: non-null means that the row menu has opened, null
// that it has closed.
QMenu* menu() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible())
            return m;
    return nullptr;
}

QByteArray mailFrom(const QString& from, const QByteArray& subject, int n) {
    const QByteArray date =
        QDateTime::currentDateTimeUtc().addSecs(-600LL * n).toString(Qt::RFC2822Date).toLatin1();
    // Lines end in CRLF as the mail format requires, and the empty line after Content-Type
    // separates the header from the body.
    return "From: Alice <" + from.toUtf8() + ">\r\nTo: kira@vostel.test\r\nSubject: " + subject +
           "\r\nDate: " + date + "\r\nMessage-ID: <keys-" + QByteArray::number(n) +
           "@vostel.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody " +
           QByteArray::number(n) + ".\r\n";
}

// The subjects in a folder, read from the server by a session of its own.
QStringList subjects(services::MailGateway& gateway, const model::MailAccount& account,
                     const QString& folder) {
    QStringList out;
    // The gateway is asked directly and the controller's message list plays no part, so a change
    // that exists only in the interface would not pass here.
    const model::MailPage page =
        test::run(gateway.list(account, folder, model::MailFilter::all, QString(), 1), 60000);
    for (const model::MessageSummary& m : page.messages())
        out << m.subject();
    return out;
}

} // namespace

// The steps share one mailbox and depend on their order: three messages are put in, the move
// leaves two, the deletion leaves one, and the reply answers that one. Waits that later steps
// build on are ASSERTs, so the test stops at the first that fails.
TEST(KeyboardOnly, ReadStarMoveDeleteReplyAndSendWithoutAMouse) {
    const test::SandboxUser alice = test::sandboxUser(QStringLiteral("alice@vostel.test"));
    // The sandbox creates the user and returns the password, which signing in and adding the
    // account need further down.
    const auto made = test::sandboxControl("POST", QStringLiteral("/users"), {{"email", "kira@vostel.test"}});
    const test::SandboxUser kira{QStringLiteral("kira@vostel.test"),
                                 QString::fromStdString(made.at("password"))};
    // The index is passed on as the age, so "Garden plans" is the newest message and the one that
    // the first Down and Enter must open.
    const QByteArray titles[] = {"Garden plans", "Invoice for March", "Old newsletter"};
    for (int i = 0; i < 3; ++i)
        test::putMail(kira.email, QStringLiteral("INBOX"), mailFrom(alice.email, titles[i], i));
    ui::applyTheme(qApp, ui::Brightness::light);
    // Set before the home page is built, because the test then looks for the desktop workspace
    // inside that page.
    ui::setPresentation(ui::Presentation::desktop);

    // Each service is given the ones created before it. Locals are destroyed in reverse order, so
    // the controller goes before the gateway, and the gateway before the vault and the store. Keep
    // this order when adding one.
    test::MemorySecretStore store;
    services::SecureAccountVault vault(store);
    services::NativeAdmissionService admission(vault);
    services::ProviderMailGateway gateway(admission, vault);
    state::MailController controller(gateway, vault);
    test::run(controller.initialize());
    test::run(controller.addAccount(kira.email, QStringLiteral("Kira"), kira.password), 60000);
    const model::MailAccount account = controller.accounts().first();
    test::QuietAlerts alerts;
    engine::Messenger messenger;
    services::DesktopHost host(messenger.appSide(), std::nullopt);
    // Declared after the controller, the alerts and the host, so that the home page, a child of
    // this window, is destroyed while they still exist.
    QWidget window;
    window.setObjectName(QStringLiteral("page"));
    auto* home = new ui::MailHome(
        controller, alerts, host, ui::ThemeMode::light, [](ui::ThemeMode) {}, app::screenSurfaces(), &window);
    auto* layout = new QHBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(home);
    window.resize(1440, 900);
    window.show();
    // Without an active window focusWidget() returns null, and the first key() would fail.
    QApplication::setActiveWindow(&window);
    // Both conditions matter: the list can be loaded while a change to one of its messages is
    // still pending. The test calls this between steps, so that the next key does not meet a
    // half-finished change.
    const auto settled = [&] {
        return spinUntil([&] { return !controller.loading() && controller.pendingKeys().isEmpty(); }, 30000);
    };
    auto* ws = home->findChild<ui::DesktopMailWorkspace*>();
    // The workspace may not exist until events have run, so the search is repeated. The assignment
    // inside the lambda leaves the found pointer in ws for the rest of the test.
    ASSERT_TRUE(
        spinUntil([&] { return (ws = home->findChild<ui::DesktopMailWorkspace*>()) != nullptr; }, 30000));
    ASSERT_TRUE(spinUntil([&] { return controller.messages().size() == 3; }, 30000));
    ASSERT_TRUE(settled());
    QWidget* list = ws->messageList();
    // Nothing here clicks the list or calls setFocus() on it. The page itself has to give it the
    // keyboard, or the first Down would go elsewhere.
    ASSERT_TRUE(spinUntil([&] { return focus() == list; })) << "the list has the keyboard";

    // Read: Down to the newest message, Enter opens it.
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    // The subject proves that the right row was opened, and the body that its content has arrived
    // too.
    ASSERT_TRUE(spinUntil(
        [&] {
            return controller.openedSummary() && controller.openedSummary()->subject() == "Garden plans" &&
                   controller.openedBody().has_value();
        },
        30000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(focus(), ws->messageList()) << "the keyboard stays on the list";

    // Star: S.
    key(Qt::Key_S);
    ASSERT_TRUE(settled());
    // The mailbox is listed again, so that the star looked for below comes from a fresh listing
    // and not just from the key press.
    test::run(controller.refresh(), 60000);
    ASSERT_TRUE(spinUntil(
        [&] {
            for (const auto& m : controller.messages())
                if (m.subject() == "Garden plans")
                    return m.starred();
            return false;
        },
        30000))
        << "starred on the server";

    // Move: the menu key, down to "Move to folder…", Enter; Tab to Archive, Space.
    ASSERT_TRUE(spinUntil([&] { return focus() == list; }));
    key(Qt::Key_Menu);
    ASSERT_TRUE(spinUntil([&] { return menu() != nullptr; }));
    QMenu* rowMenu = menu();
    // Keys go to the menu itself, not through key(), so they reach it whatever focusWidget()
    // reports while a popup is open. The entry is found by its text, which ends in the single
    // character U+2026; three full stops would not match.
    for (int i = 0; i < 6 && (!rowMenu->activeAction() ||
                              rowMenu->activeAction()->text() != QStringLiteral("Move to folder\u2026"));
         ++i)
        QTest::keyClick(rowMenu, Qt::Key_Down);
    ASSERT_NE(rowMenu->activeAction(), nullptr);
    QTest::keyClick(rowMenu, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return menu() == nullptr; }));
    // This has to follow the closing of the menu, since the helper does nothing while a popup is
    // open. It has to precede the sheet, since tabTo() and key() need an active window.
    windowManagerActivates(&window);
    ASSERT_TRUE(spinUntil([&] { return !ui::BottomSheet::openSheets(&window).isEmpty(); }, 30000));
    ui::BottomSheet* sheet = ui::BottomSheet::openSheets(&window).first();
    QPushButton* archive = nullptr;
    // The sheet's rows share one object name, so the accessible name tells them apart.
    for (auto* row : sheet->findChildren<QPushButton*>(QStringLiteral("sheetRow")))
        if (row->accessibleName() == QStringLiteral("Archive"))
            archive = row;
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(tabTo(archive)) << "Tab reaches Archive in the move sheet; the focus is on "
                                << (focus() ? focus()->metaObject()->className() : "nothing") << " "
                                << (focus() ? focus()->accessibleName().toStdString() : "");
    key(Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return controller.messages().size() == 2; }, 30000));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(
        subjects(gateway, account, QStringLiteral("Archive")).contains(QStringLiteral("Garden plans")));
    // Any widget of the workspace will do here, so the next step tabs to the list if the focus is
    // not there already.
    ASSERT_TRUE(spinUntil([&] { return focus() && ws->isAncestorOf(focus()); }))
        << "the keyboard is back in the workspace";

    // Delete: focus the list, Down to a row, Delete.
    if (focus() != list) {
        ASSERT_TRUE(tabTo(list));
    }
    key(Qt::Key_Home);
    key(Qt::Key_Down);
    // The focused row is asked for and not assumed, so the Trash check holds for whichever of the
    // two messages the keys reached.
    ASSERT_TRUE(ws->focusedKey().has_value());
    // The subject is copied before Delete is pressed, because afterwards the message is no longer
    // in the controller's list.
    QString focusedSubject;
    for (const auto& m : controller.messages())
        if (m.key() == *ws->focusedKey())
            focusedSubject = m.subject();
    key(Qt::Key_Delete);
    ASSERT_TRUE(spinUntil([&] { return controller.messages().size() == 1; }, 30000));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(subjects(gateway, account, QStringLiteral("Trash")).contains(focusedSubject));

    // Reply: open the last one, Tab to Reply, Space; type, Ctrl+Enter sends.
    if (focus() != list) {
        ASSERT_TRUE(tabTo(list));
    }
    key(Qt::Key_Home);
    // Only one message is left, so first() is the row that Home reaches. The expected subject is
    // used twice: for the composer's field and for Alice's inbox at the end.
    const QString replied = QStringLiteral("Re: ") + controller.messages().first().subject();
    key(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return controller.openedBody().has_value(); }, 30000));
    auto* reader = ws->findChild<ui::ReaderPane*>();
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(spinUntil([&] { return reader->replyButton() != nullptr; }));
    ASSERT_TRUE(tabTo(reader->replyButton())) << "Tab reaches Reply";
    key(Qt::Key_Space);
    // Both the dialog and the page inside it are awaited, because the lines below use the two
    // pointers without checking them.
    ASSERT_TRUE(spinUntil([&] { return dialog() && dialog()->findChild<ui::ComposePage*>(); }, 30000));
    ui::ComposePage* reply = dialog()->findChild<ui::ComposePage*>();
    ASSERT_TRUE(spinUntil([&] { return focus() == reply->bodyField(); })) << "a reply opens on its body";
    EXPECT_EQ(reply->toField()->text(), alice.email);
    EXPECT_EQ(reply->subjectField()->text(), replied);
    type(QStringLiteral("Thanks, noted. "));
    // The cursor has to start in front of any text the reply already holds, hence startsWith() and
    // not contains().
    EXPECT_TRUE(reply->bodyField()->toPlainText().startsWith(QStringLiteral("Thanks, noted. ")));
    // Sending waits for the mailbox's other changes (opening marked the message read).
    ASSERT_TRUE(spinUntil([&] { return !controller.busy(account.id()); }, 30000));
    ASSERT_TRUE(tabTo(reply->sendButton())) << "Tab reaches Send";
    // The pointer is taken before the key, while the dialog is certainly there. Closing may delete
    // the dialog or just hide it; QPointer turns null in the first case, so the wait covers both.
    QPointer<QDialog> replyDialog = dialog();
    key(Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return !replyDialog || !replyDialog->isVisible(); }, 60000))
        << "sent and closed";
    windowManagerActivates(&window);
    ASSERT_TRUE(spinUntil([&] { return focus() && ws->isAncestorOf(focus()); }))
        << "the keyboard is back in the workspace, so the shortcuts work";

    // A new message: Ctrl+N, the address, Tab to Subject, Tab to the body, Ctrl+Enter.
    key(Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return dialog() && dialog()->findChild<ui::ComposePage*>(); }, 30000));
    ui::ComposePage* fresh = dialog()->findChild<ui::ComposePage*>();
    ASSERT_TRUE(spinUntil([&] { return focus() == fresh->toField(); })) << "a new message opens on To";
    type(alice.email);
    ASSERT_TRUE(tabTo(fresh->subjectField()));
    type(QStringLiteral("Typed without a mouse"));
    ASSERT_TRUE(tabTo(fresh->bodyField()));
    type(QStringLiteral("Every step by keyboard."));
    ASSERT_TRUE(spinUntil([&] { return !controller.busy(account.id()); }, 30000));
    QPointer<QDialog> freshDialog = dialog();
    key(Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return !freshDialog || !freshDialog->isVisible(); }, 60000))
        << "Ctrl+Enter sent it and closed the composer";

    // Both arrived in Alice's inbox.
    test::MemorySecretStore otherStore;
    services::SecureAccountVault otherVault(otherStore);
    services::NativeAdmissionService otherAdmission(otherVault);
    services::ProviderMailGateway otherGateway(otherAdmission, otherVault);
    state::MailController other(otherGateway, otherVault);
    test::run(other.initialize());
    test::run(other.addAccount(alice.email, QString(), alice.password), 60000);
    const model::MailAccount aliceAccount = other.accounts().first();
    ASSERT_TRUE(spinUntil(
        [&] {
            // Each poll lists the inbox again, since delivery may finish after the composer has
            // closed. Both subjects must be in the same listing.
            const QStringList inbox = subjects(otherGateway, aliceAccount, QStringLiteral("INBOX"));
            return inbox.contains(replied) && inbox.contains(QStringLiteral("Typed without a mouse"));
        },
        60000))
        << "the reply and the new message reached the recipient";
}
