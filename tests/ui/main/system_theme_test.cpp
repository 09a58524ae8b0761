// The root view in "System" mode when the desktop portal answers only after the first look was
// applied: the fallback look first, then the desktop's scheme; choosing "System" again reads it anew.
#include "support/async_test.h"
#include "support/gateway_double.h"
#include "support/late_portal.h"
#include "support/memory_secret_store.h"
#include "support/quiet_alerts.h"

#include "app/main/vostel_mail_app.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "engine/messenger.h"

#include <gtest/gtest.h>

#include <QApplication>

using namespace vostel;
using test::spinUntil;

TEST(SystemTheme, TheRootFollowsLatePortalAnswers) {
    test::PrivateSessionBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "no dbus-daemon to run a session bus";
    QDBusConnection portalBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("portal"));
    test::LatePortal portal(portalBus, 1, 200);
    ASSERT_TRUE(portal.serve());

    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    test::GatewayDouble gateway;
    state::MailController controller{gateway, vault};
    test::QuietAlerts alerts;
    engine::Messenger messenger;
    services::DesktopHost host{messenger.appSide(), std::nullopt};
    ui::requestSystemBrightness();
    app::VostelMailApp root(controller, alerts, host, ui::MailHomeSurfaces{});
    root.resize(900, 700);
    root.show();
    ASSERT_EQ(root.themeMode(), ui::ThemeMode::system);
    // The offscreen platform's palette is light: that is the look until the portal answers.
    EXPECT_FALSE(ui::systemBrightnessAnswered());
    EXPECT_EQ(ui::currentScheme().brightness, ui::Brightness::light);

    ASSERT_TRUE(spinUntil([&] { return ui::systemBrightnessAnswered(); }));
    test::drain();
    EXPECT_EQ(ui::currentScheme().brightness, ui::Brightness::dark);
    EXPECT_EQ(qApp->palette().color(QPalette::Window), ui::buildScheme(ui::Brightness::dark).surface);

    // The desktop turns light while the user has picked light; back in "System" the latest answer
    // applies at once, and the new read brings the desktop's change.
    portal.scheme = 2;
    root.setThemeMode(ui::ThemeMode::light);
    EXPECT_EQ(ui::currentScheme().brightness, ui::Brightness::light);
    root.setThemeMode(ui::ThemeMode::dark);
    EXPECT_EQ(ui::currentScheme().brightness, ui::Brightness::dark);
    root.setThemeMode(ui::ThemeMode::system);
    EXPECT_EQ(ui::currentScheme().brightness, ui::Brightness::dark) << "the latest answer, not a wait";
    ASSERT_TRUE(spinUntil([&] { return ui::currentScheme().brightness == ui::Brightness::light; }));
    EXPECT_EQ(portal.calls, 2) << "the start's read, which the root joined, then one for \"System\"";

    // The user switches the desktop to dark while the client runs: "System" follows the portal's
    // announcement without asking again; a chosen mode ignores it.
    portal.announce(1);
    ASSERT_TRUE(spinUntil([&] { return ui::currentScheme().brightness == ui::Brightness::dark; }));
    EXPECT_EQ(portal.calls, 2);
    root.setThemeMode(ui::ThemeMode::light);
    portal.announce(2);
    portal.announce(1);
    test::drain();
    EXPECT_EQ(ui::currentScheme().brightness, ui::Brightness::light);

    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
}
