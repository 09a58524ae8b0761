// The Linux notice sink and the scheduler over a private D-Bus bus, against a recording
// notification service that can also report clicks.
#include "app/services/alerts/desktop_alerts.h"
#include "app/services/alerts/linux_desktop_notices.h"
#include "support/memory_secret_store.h"
#include "unit/alerts/alert_fakes.h"
#include "unit/alerts/notification_service.h"

#include <gtest/gtest.h>

using namespace vostel::services;
using namespace std::chrono_literals;
using vostel::model::MailAccount;
using vostel::model::MailFailure;
using vostel::test::FakeClock;
using vostel::test::hex;
using vostel::test::RecordingNotificationService;
using vostel::test::run;
using vostel::test::signInState;
using vostel::test::spinUntil;

namespace {

// The first eight hex digits of an account id decide its notice id. A starts with 0000000a and
// gets 0x0000000a. B starts with fffffff0, which has the top bit set, and the tests expect
// 0x7ffffff0, so the pair covers an id kept as it is and one with its top bit cleared.
const QString accountA = "0000000a" + hex('1', 24);
const QString accountB = "fffffff0" + hex('2', 24);

// Holds a private bus with two connections, one for the recording service and one for the sink
// under test, so calls and clicks really cross the bus. The bus is declared first because both
// connections are opened on it, and members are destroyed in reverse order. The service stays off
// the bus until publish(), which lets a test run without it or change its flags first.
struct NoticesTest : ::testing::Test {
    vostel::test::PrivateBus bus;
    QDBusConnection serviceBus = bus.connect("service");
    QDBusConnection clientBus = bus.connect("client");
    RecordingNotificationService server;
    QStringList clicked;

    void SetUp() override {
        ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
        ASSERT_TRUE(clientBus.isConnected());
    }
    // Qt keeps connections in a table by name. Dropping both names here lets the next test open
    // "service" and "client" on its own bus; the member copies release the connections when the
    // fixture is destroyed.
    void TearDown() override {
        QDBusConnection::disconnectFromBus("service");
        QDBusConnection::disconnectFromBus("client");
    }
    void publish() { ASSERT_TRUE(server.publish(serviceBus)); }

    // Call publish() first, as initialize() reports false when no service is on the bus. The check
    // is an EXPECT because a fatal gtest assertion cannot be used in a function that returns a
    // value. The click handler writes to this fixture, so the sink must not report clicks after
    // the test has ended.
    std::shared_ptr<LinuxDesktopNotices> ready() {
        auto notices = std::make_shared<LinuxDesktopNotices>(clientBus);
        EXPECT_TRUE(run(notices->initialize([this](QString id) { clicked.append(id); })));
        return notices;
    }
};

} // namespace

// publish() is left out on purpose. The sink itself answers false, while the scheduler built on it
// turns that into a MailFailure with a text for the user.
TEST_F(NoticesTest, WithoutANotificationServiceNothingIsReady) {
    LinuxDesktopNotices notices(clientBus);
    EXPECT_FALSE(run(notices.initialize({})));
    EXPECT_FALSE(run(notices.permitted()));

    vostel::test::MemorySecretStore secrets;
    SecureAccountVault vault(secrets);
    DesktopMailAlerts alerts(secrets, vault, {.notices = std::make_shared<LinuxDesktopNotices>(clientBus)});
    try {
        run(alerts.initialize([](QString) {}));
        FAIL() << "expected a failure";
    } catch (const MailFailure& f) {
        EXPECT_EQ(f.message(), "Mail alerts are unavailable on this device.");
    }
    // After the failed start, switching on is answered with false and does not throw.
    EXPECT_FALSE(run(alerts.setEnabled(true)));
}

TEST_F(NoticesTest, ServerThatFailsItsInformationCallIsNotUsed) {
    // Set before publish(), so the first information call the sink makes already fails.
    server.refuseInformation = true;
    publish();
    LinuxDesktopNotices notices(clientBus);
    EXPECT_FALSE(run(notices.initialize({})));
    run(notices.show(accountA));
    // An empty list proves nothing until a stray call has had time to cross the bus.
    vostel::test::pump(50);
    EXPECT_TRUE(server.calls.isEmpty());
}

// Four show() calls give three service calls, as the malformed id is dropped before the bus. Two
// notices stay open because the second call for account A replaces the first.
TEST_F(NoticesTest, OneNoticePerAccountWithTheApplicationIdentityAndFixedTexts) {
    publish();
    auto notices = ready();
    EXPECT_TRUE(run(notices->permitted()));
    run(notices->show(accountA));
    run(notices->show(accountA));
    run(notices->show(accountB));
    run(notices->show("not-an-account"));
    ASSERT_EQ(server.calls.size(), 3);
    const auto& first = server.calls.at(0);
    EXPECT_EQ(first.appName, "Vostel Mail");
    EXPECT_EQ(first.summary, "Vostel Mail");
    EXPECT_EQ(first.body, "New mail is available. Open Vostel Mail to check it.");
    // Even the first notice asks for the id derived from its account, not for 0, which would leave
    // the choice to the server.
    EXPECT_EQ(first.replacesId, 0x0000000au);
    // By the desktop notification standard, "default" is the action reported when the notice
    // itself is clicked, so clicks depend on it.
    EXPECT_TRUE(first.actions.contains("default"));
    EXPECT_EQ(first.hints.value("desktop-entry").toString(), "vostel-mail");
    EXPECT_EQ(server.calls.at(1).replacesId, 0x0000000au);
    EXPECT_EQ(server.calls.at(2).replacesId, 0x7ffffff0u);
    EXPECT_EQ(server.open.size(), 2);
}

// Here the server ignores the requested id and picks its own. The sink has to remember the id it
// got back, both to replace the notice on the second show and to close the right one on cancel.
TEST_F(NoticesTest, ServerChosenIdsAreReusedForLaterNotices) {
    server.keepsRequestedIds = false;
    publish();
    auto notices = ready();
    run(notices->show(accountA));
    run(notices->show(accountA));
    ASSERT_EQ(server.calls.size(), 2);
    EXPECT_EQ(server.calls.at(1).replacesId, server.calls.at(0).id);
    EXPECT_EQ(server.open.size(), 1);
    run(notices->cancel(accountA));
    EXPECT_EQ(server.closeCalls, QList<uint>{server.calls.at(0).id});
    EXPECT_TRUE(server.open.isEmpty());
}

TEST_F(NoticesTest, CancelCancelAllAndCloseRemoveAndStop) {
    publish();
    auto notices = ready();
    run(notices->show(accountA));
    run(notices->show(accountB));
    run(notices->cancel(accountA));
    // Keys are notice ids, so what is left after cancelling A is B's 0x7ffffff0.
    EXPECT_EQ(server.open.keys(), QList<uint>{0x7ffffff0u});
    run(notices->show(accountA));
    run(notices->cancelAll());
    EXPECT_TRUE(server.open.isEmpty());
    run(notices->close());
    EXPECT_FALSE(run(notices->permitted()));
    run(notices->show(accountA));
    // The three calls are A, B and A again. The show after close() adds none.
    EXPECT_EQ(server.calls.size(), 3);
    EXPECT_EQ(notices->launchAccount(), std::nullopt);
}

TEST_F(NoticesTest, ClicksOnOwnNoticesHandTheirAccountOn) {
    publish();
    auto notices = ready();
    run(notices->show(accountA));
    run(notices->show(accountB));
    // The two clicks that must be ignored go first: an action other than the default on an own
    // notice, then an id this sink did not hand out. Signals from one sender arrive in order, so
    // by the time B's click is seen a wrongly accepted one would be in the list too.
    server.click(0x0000000au, "other");
    server.click(4242u); // someone else's notice
    server.click(0x7ffffff0u);
    ASSERT_TRUE(spinUntil([&]() { return !clicked.isEmpty(); }));
    vostel::test::pump(50);
    EXPECT_EQ(clicked, QStringList{accountB});
}

// ---- The scheduler with the real sink -------------------------------------------------------------

struct SchedulerOverDBusTest : NoticesTest {
    // The vault and the scheduler work on this same store, so tests can plant sessions and
    // baselines in it directly. It is declared before both because they are constructed from it.
    vostel::test::MemorySecretStore secrets;
    SecureAccountVault vault{secrets};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    vostel::test::ScriptedProbes probes;
    std::unique_ptr<DesktopMailAlerts> alerts;
    // Filled by the scheduler's click handler. The inherited list stays empty here, since these
    // tests do not use ready().
    QStringList launched;
    MailAccount account;
    // Goes into both the stored sign-in state and the baselines, so that the two belong to the
    // same sign-in.
    const QString gen = hex('a', 64);

    // The order matters: the service has to be on the bus before the scheduler's initialize(),
    // which throws without one, and the account and its session are stored before the scheduler
    // starts.
    void SetUp() override {
        NoticesTest::SetUp();
        publish();
        account = run(vault.add("ann@vostel.test", "", "pw"));
        secrets.values.insert(SecureAccountVault::sessionKey(account.id()),
                              signInState(account.email(), gen, hex('c', 32)));
        alerts = std::make_unique<DesktopMailAlerts>(
            secrets, vault,
            DesktopMailAlerts::Parts{.notices = std::make_shared<LinuxDesktopNotices>(clientBus),
                                     .probes = probes.factory(),
                                     .clock = clock});
        run(alerts->initialize([this](QString id) { launched.append(id); }));
        // Notices travel over a real bus: a run's replies may still be on the way when the test
        // moves the clock, and a run overtaken by time would remove the notice it just showed.
        clock->quiet = [this]() { return !alerts->checking(); };
    }
    // Closing is started first and the clock moved afterwards, so that time limits set during
    // close() can run out. Waiting for close() directly could hang, as nothing else moves the fake
    // clock. The base part comes last because it drops the connections the sink uses.
    void TearDown() override {
        clock->quiet = nullptr; // closing gives up on hanging work on the fake clock
        auto closing = vostel::async::share(alerts->close());
        clock->advance(10s);
        EXPECT_TRUE(spinUntil([&]() { return closing.isReady(); }));
        NoticesTest::TearDown();
    }
    // New unseen mail above the stored baseline for every following look.
    void mailArrives(std::int64_t uid) {
        // For mailArrives(8) the baseline ends at 7 and the probe reports 8 as the highest and as
        // unseen, so exactly one message is new.
        secrets.values.insert("background.windows.v1.baseline." + account.id(),
                              BackgroundBaseline(gen, 7, uid - 1).toJson());
        probes.scripts[account.id()] = {.highUid = uid, .unseen = {uid}};
    }
    // The run in progress, if any, has ended (its notice shown or removed, its probe closed).
    void runEnded() {
        ASSERT_TRUE(spinUntil([&]() { return !alerts->checking(); }));
    }
    // For checks that nothing happens: queued bus traffic gets a moment to arrive.
    static void grace() { vostel::test::pump(100); }
};

// The first run comes from switching on, the second from the timer: 59 s adds no probe, and one
// more second completes the 60 s interval.
TEST_F(SchedulerOverDBusTest, SwitchingOnChecksAtOnceThenEveryIntervalAndShowsOneNotice) {
    mailArrives(8);
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    runEnded();
    ASSERT_EQ(server.calls.size(), 1);
    EXPECT_EQ(probes.made, 1);
    EXPECT_EQ(server.open.size(), 1);

    clock->advance(59s);
    EXPECT_EQ(probes.made, 1);
    // Has to be in place before the last second, because the run at 60 s reads it.
    mailArrives(9);
    clock->advance(1s); // returns once the run it started has ended
    ASSERT_EQ(server.calls.size(), 2);
    EXPECT_EQ(probes.made, 2);
    EXPECT_EQ(server.open.size(), 1); // the newer notice replaced the older one
}

TEST_F(SchedulerOverDBusTest, ClickOpensTheAccountUnlessItWasRemoved) {
    mailArrives(8);
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    ASSERT_TRUE(spinUntil([&]() { return server.open.size() == 1; }));
    const uint id = server.open.firstKey();
    server.click(id);
    ASSERT_TRUE(spinUntil([&]() { return launched == QStringList{account.id()}; }));

    mailArrives(9);
    clock->advance(60s);
    ASSERT_TRUE(spinUntil([&]() { return server.open.size() == 1; }));
    // The notice is still on screen when its account goes, so the click arrives for an id the
    // vault no longer knows and must not be handed on.
    run(vault.remove(account));
    server.click(server.open.firstKey());
    grace();
    EXPECT_EQ(launched, QStringList{account.id()});
}

TEST_F(SchedulerOverDBusTest, SwitchingOffRemovesTheNoticesAndCloseStopsEverything) {
    mailArrives(8);
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    ASSERT_TRUE(spinUntil([&]() { return server.open.size() == 1; }));
    EXPECT_TRUE(run(alerts->setEnabled(false)));
    EXPECT_TRUE(spinUntil([&]() { return server.open.isEmpty(); }));
    // Switching off also has to stop the interval timer, or checks would go on with nothing to
    // show.
    EXPECT_EQ(clock->livePeriodicTimers(), 0);

    EXPECT_TRUE(run(alerts->setEnabled(true)));
    runEnded();
    // One probe for each time alerts were switched on. The count is kept to show that close() ends
    // the checks.
    const int made = probes.made;
    EXPECT_EQ(made, 2);
    run(alerts->close());
    mailArrives(12);
    // Five intervals of 60 s, with new mail waiting, so a timer that survived close() would show
    // up as extra probes.
    clock->advance(300s);
    grace();
    EXPECT_EQ(probes.made, made);
    EXPECT_EQ(run(alerts->checkNow()), 0);
    // The vault made this account's id, so the notice id is computed with the sink's own function
    // instead of being written out.
    server.click(static_cast<uint>(_notificationId(account.id())));
    grace();
    EXPECT_TRUE(launched.isEmpty());
}
