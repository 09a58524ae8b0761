// End to end in the local provider: nothing stored → welcome → add a real mailbox through the
// sign-in form → the account appears and its INBOX is listed; then the controller's actions run
// against the real servers (open, star, move, reconnect, remove).
#include "support/async_test.h"
#include "support/memory_secret_store.h"
#include "support/quiet_alerts.h"

#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/sign_in/sign_in.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace vostel;
using test::spinUntil;

namespace {

// One sandbox mailbox login; the same password is typed into the form and reused for the reconnect
// step.
struct User {
    QString email;
    QString password;
};

// The variable may hold either a path to a JSON file or the JSON itself: if its value opens as a
// file, the contents replace it, otherwise the value is parsed directly. Unset or malformed input
// yields an empty array, so the result is an empty list and not an error.
std::vector<User> sandboxUsers() {
    QByteArray raw = qgetenv("VOSTEL_SANDBOX_USERS");
    QFile file(QString::fromLocal8Bit(raw));
    if (file.open(QIODevice::ReadOnly))
        raw = file.readAll();
    std::vector<User> users;
    for (const auto& v : QJsonDocument::fromJson(raw).array())
        users.push_back({v.toObject().value("email").toString(), v.toObject().value("password").toString()});
    return users;
}

// Finds the form from outside, since signIn() hands back no pointer to it. The test's main window
// is a plain QWidget, so the cast skips it.
QDialog* visibleDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

} // namespace

TEST(HomeEndToEnd, AddAMailboxThroughTheFormThenWorkWithItsMail) {
    const auto users = sandboxUsers();
    // Stops here when the sandbox is absent, before any service is built. Two entries are required
    // although only the first is used below.
    ASSERT_GE(users.size(), 2u) << "run inside sandbox/with-provider";
    const User alice = users[0];

    // Kept as a local so the test can look at the stored keys directly. Each layer below is built
    // on ones declared above it, so destruction in reverse order takes down the users before what
    // they use.
    test::MemorySecretStore store;
    services::SecureAccountVault vault(store);
    services::NativeAdmissionService admission(vault);
    services::ProviderMailGateway gateway(admission, vault);
    state::MailController controller(gateway, vault);
    test::QuietAlerts alerts;
    engine::Messenger messenger;
    services::DesktopHost host(messenger.appSide(), std::nullopt);
    QWidget window;
    window.resize(1200, 900);
    int workspaces = 0;
    ui::MailHomeSurfaces surfaces;
    // Stands in for the real workspace and counts how often it is built; the count is checked at
    // the end.
    surfaces.workspace = [&](ui::MailHome&) {
        ++workspaces;
        return new QLabel(QStringLiteral("workspace"));
    };
    auto* home = new ui::MailHome(controller, alerts, host, ui::ThemeMode::light, {}, surfaces, &window);
    home->resize(1200, 900);
    window.show();
    ASSERT_TRUE(spinUntil([&] { return controller.initialized(); }));
    EXPECT_EQ(home->currentView(), QStringLiteral("welcome"));

    // Add the mailbox through the form, as a user would.
    auto signIn = async::share(home->signIn());
    QDialog* dialog = nullptr;
    // The predicate also assigns dialog, so the pointer is set once the wait succeeds.
    ASSERT_TRUE(spinUntil([&] { return (dialog = visibleDialog()) != nullptr; }));
    auto* form = qobject_cast<ui::AccountSignIn*>(dialog);
    ASSERT_NE(form, nullptr);
    // Typed in upper case on purpose: the account must still come out with the address as the
    // sandbox lists it.
    QTest::keyClicks(form->addressField(), alice.email.toUpper());
    QTest::keyClicks(form->passwordField(), alice.password);
    QTest::mouseClick(form->submitButton(), Qt::LeftButton);
    // The streamed diagnostics are evaluated only if the wait fails, so form is not read here
    // after a successful sign-in.
    ASSERT_TRUE(spinUntil([&] { return signIn.isReady(); }, 30000))
        << "the form did not close: " << form->error().value_or(QStringLiteral("(no error)")).toStdString()
        << " signingIn=" << home->signingIn() << " visible=" << (visibleDialog() != nullptr)
        << " busy=" << form->busy() << " address=" << form->addressMessage().toStdString()
        << " accounts=" << controller.accounts().size() << " loading=" << controller.loading();
    ASSERT_EQ(controller.accounts().size(), 1);
    EXPECT_EQ(controller.accounts()[0].email(), alice.email);
    // Not loading is not enough by itself, as it could also hold before a load begins; waiting for
    // messages too means the INBOX must contain at least one.
    ASSERT_TRUE(spinUntil([&] { return !controller.loading() && !controller.messages().isEmpty(); }, 30000));
    EXPECT_EQ(home->currentView(), QStringLiteral("workspace"));
    EXPECT_TRUE(controller.accountErrors().isEmpty());
    EXPECT_TRUE(
        store.values.contains(QStringLiteral("account.%1.session").arg(controller.accounts()[0].id())));

    // Open the newest conversation, star it, move it to Archive.
    const model::ThreadPreview thread = controller.threads().first();
    test::run(controller.openThread(thread));
    ASSERT_TRUE(controller.openedBody()) << controller.openError().value_or(QString()).toStdString();
    EXPECT_EQ(controller.openedThread().size(), thread.messages().size());
    // A copy, because the move below empties openedSummary() while the message is still needed.
    const model::MessageSummary opened = *controller.openedSummary();
    test::run(controller.setStarred(opened, true));
    EXPECT_FALSE(controller.notice()) << controller.notice().value_or(QString()).toStdString();
    // Looked up again by key, since the copy in opened cannot show the new flag. If the message is
    // no longer listed, this stays false and the check fails.
    bool starred = false;
    for (const auto& m : controller.messages())
        if (m.key() == opened.key())
            starred = m.starred();
    EXPECT_TRUE(starred);

    const auto folders = test::run(controller.foldersFor(opened));
    // Matched by kind, so the folder's name is free to vary; the status check then uses that name,
    // so a folder called Archive gives "Moved to Archive."
    auto archive = std::find_if(folders.cbegin(), folders.cend(), [](const model::MailFolder& f) {
        return f.kind() == model::FolderKind::archive;
    });
    ASSERT_NE(archive, folders.cend());
    test::run(controller.moveMessage(opened, *archive));
    EXPECT_EQ(controller.status(), QStringLiteral("Moved to %1.").arg(archive->name()));
    EXPECT_FALSE(controller.openedSummary()) << "moving the opened message closes the reader";

    // A wrong password on reconnect fails and keeps the account; the right one clears it.
    EXPECT_THROW(test::run(controller.reconnect(controller.accounts()[0], QStringLiteral("wrong-password"))),
                 model::MailFailure);
    // Indexing accounts()[0] again relies on the failed attempt having left the account in place.
    test::run(controller.reconnect(controller.accounts()[0], alice.password));
    EXPECT_TRUE(controller.accountErrors().isEmpty());

    // Removing the only account goes back to the welcome screen and forgets its secrets.
    const QString id = controller.accounts()[0].id();
    // The id is read beforehand because the list is empty once this finishes.
    test::run(controller.removeAccount(controller.accounts()[0]));
    EXPECT_TRUE(controller.accounts().isEmpty());
    EXPECT_EQ(home->currentView(), QStringLiteral("welcome"));
    EXPECT_FALSE(store.values.contains(QStringLiteral("account.%1.password").arg(id)));
    // One build across the whole run: starring, moving and reconnecting must not create the
    // workspace again.
    EXPECT_EQ(workspaces, 1);
    // The gateway was built on admission, so its connections are closed first.
    test::run(gateway.closeAll());
    admission.close();
}
