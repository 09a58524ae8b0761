// "System" mode and the desktop portal: the colour scheme is read in the background, so nothing
// waits for a slow portal; its answer arrives later and reaches whoever asked. A private session
// bus with a portal that answers late stands in for a desktop whose portal is still starting.
#include "support/async_test.h"
#include "support/late_portal.h"

#include "app/ui/theme/theme.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QPalette>

#include <memory>

using namespace vostel::ui;
namespace test = vostel::test;
using vostel::test::LatePortal;
using vostel::test::spinUntil;

TEST(ThemePortal, TheSchemeIsReadInTheBackgroundAndReachesWhoAsked) {
    test::PrivateSessionBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "no dbus-daemon to run a session bus";
    QDBusConnection portalBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("portal"));
    ASSERT_TRUE(portalBus.isConnected());
    const Brightness fallback = QGuiApplication::palette().color(QPalette::Window).lightness() < 128
                                    ? Brightness::dark
                                    : Brightness::light;
    ASSERT_EQ(fallback, Brightness::light);
    // Dark, so that the answer differs from the light fallback of the offscreen platform.
    LatePortal portal(portalBus, 1, 300);
    ASSERT_TRUE(portal.serve());

    int answered = 0, answeredGone = 0, answeredLate = 0;
    QObject owner;
    auto gone = std::make_unique<QObject>();
    requestSystemBrightness(&owner, [&] { ++answered; });
    requestSystemBrightness(gone.get(), [&] { ++answeredGone; });
    // Nothing waited for the portal: until it answers, the platform's palette decides.
    EXPECT_FALSE(systemBrightnessAnswered());
    EXPECT_EQ(systemBrightness(), fallback);
    EXPECT_EQ(resolve(ThemeMode::system), fallback);
    EXPECT_EQ(resolve(ThemeMode::dark), Brightness::dark);
    gone.reset();

    ASSERT_TRUE(spinUntil([&] { return systemBrightnessAnswered(); }));
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(answeredGone, 0) << "a callback whose owner is gone never runs";
    EXPECT_EQ(systemBrightness(), Brightness::dark);
    EXPECT_EQ(resolve(ThemeMode::system), Brightness::dark);
    EXPECT_EQ(resolve(ThemeMode::light), Brightness::light);

    // A new read asks again; until it answers the latest answer stands, then the new one.
    portal.scheme = 2;
    requestSystemBrightness(&owner, [&] { ++answeredLate; });
    requestSystemBrightness(&owner, [&] { ++answeredLate; });
    EXPECT_EQ(systemBrightness(), Brightness::dark);
    ASSERT_TRUE(spinUntil([&] { return answeredLate == 2; }));
    EXPECT_EQ(portal.calls, 2) << "a request joins the read in flight";
    EXPECT_EQ(systemBrightness(), Brightness::light);
    EXPECT_EQ(answered, 1);

    // A failed read keeps the latest answer and calls nobody back.
    portalBus.unregisterService(QString::fromLatin1(LatePortal::service));
    requestSystemBrightness(&owner, [&] { ++answered; });
    // The bus answers in order: once a later call is answered, the failure is in too.
    QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    vostel::test::drain();
    EXPECT_EQ(systemBrightness(), Brightness::light);
    EXPECT_EQ(answered, 1);

    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
}
