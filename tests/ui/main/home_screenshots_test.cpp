// Renders the home screen's surfaces light and dark. With VOSTEL_SCREENSHOT_DIR set the pictures are
// written there for a person to look at; either way the surfaces must draw at their sizes.
#include "support/async_test.h"
#include "support/gateway_double.h"
#include "support/memory_secret_store.h"
#include "support/quiet_alerts.h"
#include "support/screenshot.h"

#include "app/main/vostel_mail_app.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "app/ui/sign_in/sign_in.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QTest>

using namespace vostel;
using test::drain;
using test::spinUntil;

namespace {

QDialog* visibleDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

struct Shell {
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    test::GatewayDouble gateway;
    state::MailController controller{gateway, vault};
    test::QuietAlerts alerts;
    engine::Messenger messenger;
    services::DesktopHost host{messenger.appSide(), std::nullopt};
    std::unique_ptr<app::VostelMailApp> root;

    Shell(int accounts, ui::ThemeMode mode) {
        gateway.autoWrite = [](const test::GatewayCall&) {};
        gateway.autoList = [](const test::GatewayCall&) { return model::MailPage({}, false, 1); };
        gateway.autoFolders = [](const test::GatewayCall&) { return QList<model::MailFolder>(); };
        for (int i = 0; i < accounts; ++i)
            test::run(vault.add(QStringLiteral("user%1@vostel.test").arg(i),
                                i ? QStringLiteral("Personal") : QString(), "pw"));
        if (accounts > 0)
            store.values.insert("accounts.v1", store.values.value("accounts.v1"));
        root = std::make_unique<app::VostelMailApp>(controller, alerts, host, ui::MailHomeSurfaces{});
        root->setThemeMode(mode);
        root->resize(1440, 940);
        root->show();
        spinUntil([&] { return controller.initialized(); });
        drain();
    }
};

} // namespace

TEST(HomeScreens, WelcomeSignInAndAccountsPanelDrawInBothThemes) {
    for (auto [mode, suffix] :
         {std::pair{ui::ThemeMode::light, "light"}, std::pair{ui::ThemeMode::dark, "dark"}}) {
        const QString s = QString::fromLatin1(suffix);
        Shell none(0, mode);
        test::saveScreenshot(none.root.get(), "welcome-" + s);

        auto signIn = async::share(none.root->home()->signIn());
        drain();
        QDialog* form = visibleDialog();
        ASSERT_NE(form, nullptr);
        test::saveScreenshot(form, "sign-in-idle-" + s);
        auto* signInForm = qobject_cast<ui::AccountSignIn*>(form);
        ASSERT_NE(signInForm, nullptr);
        QTest::keyClicks(signInForm->addressField(), "alice@vostel.test");
        QTest::keyClicks(signInForm->passwordField(), "secret");
        none.gateway.autoWrite = nullptr;
        auto attempt = async::share(signInForm->submit());
        drain();
        test::saveScreenshot(form, "sign-in-busy-" + s);
        none.gateway.writes.front().fail("Sign-in failed. Check the email address and mailbox password.");
        none.gateway.writes.pop_front();
        none.gateway.autoWrite = [](const test::GatewayCall&) {};
        spinUntil([&] { return attempt.isReady(); });
        test::saveScreenshot(form, "sign-in-error-" + s);
        form->reject();
        spinUntil([&] { return signIn.isReady(); });

        Shell two(2, mode);
        auto panel = async::share(two.root->home()->accounts());
        drain();
        QDialog* dialog = visibleDialog();
        ASSERT_NE(dialog, nullptr);
        test::saveScreenshot(dialog, "accounts-panel-" + s);
        dialog->reject();
        spinUntil([&] { return panel.isReady(); });
        ui::showLicensePage(two.root.get());
        drain();
        QDialog* licence = visibleDialog();
        ASSERT_NE(licence, nullptr);
        test::saveScreenshot(licence, "licence-" + s);
        licence->reject();
        drain();
    }
}
