// The desktop workspace against the local provider, driven as a user would: two real mailboxes,
// all inboxes, more pages, folders, a filter chip, a search, a star from the list, the shortcuts
// and the command palette, and a conversation opened from the keyboard. With VOSTEL_SCREENSHOT_DIR
// set the screens along the way are written there.
#include "integration/imap/sandbox_helpers.h"
#include "support/async_test.h"
#include "support/memory_secret_store.h"
#include "support/quiet_alerts.h"
#include "support/screenshot.h"

#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "app/state/mail_controller.h"
#include "app/ui/desktop_mail_workspace/desktop_mail_workspace.h"
#include "app/ui/desktop_mail_workspace/workspace_parts.h"
#include "app/ui/mail_command_palette/mail_command_palette.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"
#include "engine/messenger.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

// Qt Gui exports this function but no public header declares it, so the test repeats the
// declaration. The signature has to match the library's exactly, or the link fails.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text, bool autorep, ushort count);

using namespace vostel;
using test::spinUntil;

namespace {

// A mailbox of its own with 45 messages (every third unread) and one conversation of three.
test::SandboxUser seededUser() {
    // The request names only an address; the password is read from the reply, so it is known
    // nowhere else until the returned user hands it to addAccount.
    const auto made = test::sandboxControl("POST", QStringLiteral("/users"), {{"email", "dana@vostel.test"}});
    test::SandboxUser user{QStringLiteral("dana@vostel.test"), QString::fromStdString(made.at("password"))};
    // Read once, so that all 45 dates are spaced from the same instant.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (int i = 0; i < 45; ++i) {
        // Message i is i + 1 hours old: number 0 is the newest at one hour, number 44 the oldest
        // at 45 hours. The conversation, numbers 0 to 2, is therefore among the newest 30, which
        // the count of the first page relies on.
        const qint64 when = now - 3600LL * (i + 1);
        const QByteArray date =
            QDateTime::fromSecsSinceEpoch(when, Qt::UTC).toString(Qt::RFC2822Date).toLatin1();
        const QByteArray id = "<status-" + QByteArray::number(i) + "@example.com>";
        // Number 2 is the oldest of the three and opens the conversation; 0 and 1 answer it. From
        // 3 on the subject is "Status report 3" and so forth, so a search for "Trip planning"
        // finds these three and no other.
        const QByteArray subject = i < 3 ? QByteArray(i == 2 ? "Trip planning" : "Re: Trip planning")
                                         : "Status report " + QByteArray::number(i);
        QByteArray message =
            test::simpleMessage(subject, id, date, "Report body " + QByteArray::number(i) + ".\r\n");
        // Both replies name the Message-ID of number 2, which ties the three together. The header
        // is put in by text replacement, so simpleMessage has to spell "Message-ID: " exactly like
        // this; with no match the message would stay unchanged and carry no reference.
        if (i < 2)
            message.replace("Message-ID: ", "References: <status-2@example.com>\r\nMessage-ID: ");
        // An empty flag string leaves the message unread: 0, 3, 6 up to 42, which makes 15 of 45.
        test::putMail(user.email, QStringLiteral("INBOX"), message,
                      i % 3 == 0 ? QString() : QStringLiteral("S"), when);
    }
    return user;
}

// Offers the key to Qt's shortcut map, as happens to a real key press before it is delivered as a
// key event. The result is true when a shortcut took the key, so a test can assert on it directly.
bool shortcut(QWidget* focus, int key, Qt::KeyboardModifiers mods) {
    return qt_sendShortcutOverrideEvent(focus, 0, key, mods, QString(), false, 1);
}

// Delivers press and release straight to the widget, past the shortcut map. It suits keys the
// widget handles itself, such as Down and Return in the list, while shortcut() serves the window's
// key combinations.
void press(QWidget* w, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(w, &up);
}

} // namespace

// One continuous session: each step starts from the account, folder, filter and search the step
// before it left behind, so steps can't be moved or dropped without looking at what follows.
// ASSERT guards what later steps need, EXPECT the rest.
TEST(WorkspaceSandbox, BrowseFilterSearchLoadMoreStarShortcutsAndPalette) {
    const test::SandboxUser alice = test::sandboxUser(QStringLiteral("alice@vostel.test"));
    const test::SandboxUser dana = seededUser();
    ui::applyTheme(qApp, ui::Brightness::light);

    // Each object is handed the ones declared before it, so this order is needed for construction,
    // and the reverse destruction takes the controller down before the gateway and the vault it
    // works on.
    test::MemorySecretStore store;
    services::SecureAccountVault vault(store);
    services::NativeAdmissionService admission(vault);
    services::ProviderMailGateway gateway(admission, vault);
    state::MailController controller(gateway, vault);
    test::run(controller.initialize());
    test::run(controller.addAccount(alice.email, QStringLiteral("Alice"), alice.password), 60000);
    test::run(controller.addAccount(dana.email, QStringLiteral("Dana"), dana.password), 60000);
    // No account chosen means all of them together; the "All inboxes" title checked below comes
    // from this.
    test::run(controller.chooseAccount(std::nullopt), 60000);

    test::QuietAlerts alerts;
    engine::Messenger messenger;
    services::DesktopHost host(messenger.appSide(), std::nullopt);
    QWidget window;
    window.setObjectName(QStringLiteral("page"));
    // Stays null until the surface callback runs, which is why the test waits for it before
    // touching a pane.
    ui::DesktopMailWorkspace* ws = nullptr;
    int composed = 0;
    ui::MailHomeSurfaces surfaces;
    surfaces.workspace = [&](ui::MailHome& home) -> QWidget* {
        return ws = new ui::DesktopMailWorkspace(home);
    };
    // Stands in for the real composer: it counts the call and returns a task that ends at once.
    // The coroutine is the inner lambda, which captures nothing, so its frame can't refer to
    // captures that are gone.
    surfaces.composer = [&](QWidget*, std::shared_ptr<model::ComposeDraft>) -> QCoro::Task<void> {
        ++composed;
        return [](QPointer<QWidget>) -> QCoro::Task<void> { co_return; }(nullptr);
    };
    // The window is the parent and deletes this with its other children, so there is no delete
    // here.
    auto* home = new ui::MailHome(
        controller, alerts, host, ui::ThemeMode::light, [](ui::ThemeMode) {}, surfaces, &window);
    auto* layout = new QHBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(home);
    window.resize(1440, 900);
    window.show();
    // hasFocus() is true only inside the active window, and the search field is checked for focus
    // later.
    QApplication::setActiveWindow(&window);
    // Passes at once when no load is running, so it has to be called after the step that starts
    // one.
    const auto settled = [&] {
        return spinUntil([&] { return !controller.loading() && !controller.loadingMore(); }, 30000);
    };
    ASSERT_TRUE(spinUntil([&] { return ws != nullptr; }, 30000));
    test::drain(); // becoming the active window refreshes the mail
    ASSERT_TRUE(settled());
    test::drain();
    auto* list = ws->listPane();
    // The cast is unchecked; it is needed for loadMoreRect() and starRect(), which give the places
    // to click inside the viewport.
    auto* view = static_cast<ui::detail::MessageListView*>(ws->messageList());
    EXPECT_TRUE(controller.accountErrors().isEmpty());
    EXPECT_EQ(list->title()->text(), QStringLiteral("All inboxes"));
    ASSERT_TRUE(controller.hasMore())
        << "Dana's 45 messages take two pages; listed: " << controller.messages().size() << " "
        << list->statusText()->text().toStdString();
    // Only the end is compared, because the number in front also counts Alice's mail.
    EXPECT_TRUE(
        list->statusText()->text().endsWith(QStringLiteral(" messages loaded \u00b7 more available")));
    test::saveScreenshot(&window, QStringLiteral("sandbox-all-inboxes"));

    // More pages from the "Load more" row.
    const qsizetype before = controller.messages().size();
    // The row has to be scrolled into view before its rectangle is a place a click can hit.
    view->scrollToBottom();
    test::drain();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->loadMoreRect().center());
    // Growth alone isn't enough: the next step needs the loading to be over as well.
    ASSERT_TRUE(
        spinUntil([&] { return controller.messages().size() > before && !controller.loadingMore(); }, 30000));
    EXPECT_FALSE(controller.hasMore());

    // Dana's mailbox and its folders from the navigation pane.
    auto titles = [&] {
        QStringList out;
        for (auto* item : ws->navigationPane()->items())
            out << item->title();
        return out.join(QStringLiteral(", ")).toStdString();
    };
    ASSERT_NE(ws->navigationPane()->item(QStringLiteral("Dana")), nullptr) << titles();
    QTest::mouseClick(ws->navigationPane()->item(QStringLiteral("Dana")), Qt::LeftButton);
    ASSERT_TRUE(settled());
    // settled() looks at the two message loading flags, so the folder row is awaited on its own.
    ASSERT_TRUE(
        spinUntil([&] { return ws->navigationPane()->item(QStringLiteral("Sent")) != nullptr; }, 30000));
    QTest::mouseClick(ws->navigationPane()->item(QStringLiteral("Sent")), Qt::LeftButton);
    ASSERT_TRUE(settled());
    EXPECT_EQ(list->title()->text(), QStringLiteral("Sent"));
    // Dana's mail was put into INBOX only, so Sent has to show the empty state.
    EXPECT_EQ(list->emptyState()->title(), QStringLiteral("No messages here"));
    // Found by its icon, since the title is what gets checked next. Without a break the last match
    // would win.
    ui::detail::NavItem* inbox = nullptr;
    for (auto* item : ws->navigationPane()->items())
        if (item->leadingIcon() == QLatin1String("inbox"))
            inbox = item;
    ASSERT_NE(inbox, nullptr) << titles();
    // The inbox is "Inbox" in the navigation and stays so in the header once chosen.
    EXPECT_EQ(inbox->title(), QStringLiteral("Inbox"));
    QTest::mouseClick(inbox, Qt::LeftButton);
    ASSERT_TRUE(settled());
    // IMAP treats the name INBOX without regard to case, hence the upper-casing.
    EXPECT_EQ(controller.folderPath().toUpper(), QStringLiteral("INBOX"));
    EXPECT_EQ(list->title()->text(), QStringLiteral("Inbox"));
    // A page holds 30 messages; three of them share one row, so 30 - 3 + 1 = 28 rows.
    EXPECT_EQ(list->model()->conversationCount(), 30 - 2)
        << "the first page holds the three-message conversation";

    // The Unread chip, then a search from the top bar.
    QTest::mouseClick(list->chip(model::MailFilter::unread), Qt::LeftButton);
    ASSERT_TRUE(settled());
    // Without at least one row the loop below would pass without checking anything.
    ASSERT_GT(list->model()->conversationCount(), 0);
    for (const auto& m : controller.messages())
        EXPECT_FALSE(m.seen());
    // Back to all messages before the search: of the three trip messages only number 0 is unread,
    // and three are expected.
    QTest::mouseClick(list->chip(model::MailFilter::all), Qt::LeftButton);
    ASSERT_TRUE(settled());
    ws->searchField()->setFocus();
    QTest::keyClicks(ws->searchField(), "Trip planning");
    QTest::keyClick(ws->searchField(), Qt::Key_Return);
    ASSERT_TRUE(settled());
    EXPECT_EQ(controller.query(), QStringLiteral("Trip planning"));
    // Rows count conversations and the status line counts messages, hence 1 here and 3 below.
    ASSERT_EQ(list->model()->conversationCount(), 1);
    EXPECT_EQ(list->statusText()->text(), QStringLiteral("3 messages loaded"));
    test::saveScreenshot(&window, QStringLiteral("sandbox-search"));
    QTest::mouseClick(ws->clearSearchButton(), Qt::LeftButton);
    ASSERT_TRUE(settled());

    // A star from the list reaches the server: it is still there after a refresh.
    const model::MessageKey starredKey = list->model()->thread(1).latest().key();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->starRect(1).center());
    ASSERT_TRUE(spinUntil([&] { return controller.pendingKeys().isEmpty(); }, 30000));
    EXPECT_FALSE(controller.notice()) << controller.notice().value_or(QString()).toStdString();

    // F5 refreshes; Ctrl+K with "starred" and Enter shows the starred message.
    view->setFocus();
    ASSERT_TRUE(shortcut(view, Qt::Key_F5, Qt::NoModifier));
    // Checked without waiting: the refresh has to start within the shortcut call itself.
    EXPECT_TRUE(controller.loading());
    ASSERT_TRUE(settled());
    ASSERT_TRUE(shortcut(view, Qt::Key_K, Qt::ControlModifier));
    ui::detail::CommandPalette* palette = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        // The palette is a window of its own, so it is looked for among the top-level widgets.
        // Returning on the first visible match leaves the pointer set to it.
        for (QWidget* w : QApplication::topLevelWidgets())
            if ((palette = qobject_cast<ui::detail::CommandPalette*>(w)) && palette->isVisible())
                return true;
        return false;
    }));
    QTest::keyClicks(palette->queryField(), "starred");
    test::saveScreenshot(palette, QStringLiteral("sandbox-palette"));
    press(palette->queryField(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return controller.filter() == model::MailFilter::starred; }));
    ASSERT_TRUE(settled());
    // The main window has to be active again for the focus check that follows.
    QApplication::setActiveWindow(&window);
    bool found = false;
    // Both must hold for one message: the remembered key and the star.
    for (const auto& m : controller.messages())
        found |= m.key() == starredKey && m.starred();
    EXPECT_TRUE(found) << "the star set from the list was stored on the server";

    // Ctrl+F focuses the search; Ctrl+N opens the composer for the active mailbox.
    ASSERT_TRUE(shortcut(view, Qt::Key_F, Qt::ControlModifier));
    EXPECT_TRUE(ws->searchField()->hasFocus());
    // Sent to the search field on purpose: the shortcut has to work while text input has the
    // focus.
    ASSERT_TRUE(shortcut(ws->searchField(), Qt::Key_N, Qt::ControlModifier));
    ASSERT_TRUE(spinUntil([&] { return composed == 1; }));

    // Down and Enter open the conversation in the reader.
    QTest::mouseClick(list->chip(model::MailFilter::all), Qt::LeftButton);
    ASSERT_TRUE(settled());
    view->setFocus();
    press(view, Qt::Key_Down);
    press(view, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return controller.openedBody().has_value(); }, 30000))
        << controller.openError().value_or(QString()).toStdString();
    test::drain();
    test::saveScreenshot(&window, QStringLiteral("sandbox-reading"));
    // Down has to land on the first row, and Return has to open the newest message of that
    // conversation.
    EXPECT_EQ(controller.openedSummary()->key(), list->model()->thread(0).latest().key());

    // The gateway was built on the admission service, so its connections are closed first.
    test::run(gateway.closeAll());
    admission.close();
}
