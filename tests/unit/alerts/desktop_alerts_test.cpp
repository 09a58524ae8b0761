// The alert scheduler with scripted probes, a recording notice sink and a clock that moves only
// when told: its records, its timer, on/off changes, clicks, account removal and closing.
#include "app/services/alerts/desktop_alerts.h"
#include "support/memory_secret_store.h"
#include "unit/alerts/alert_fakes.h"

#include <gtest/gtest.h>

using namespace vostel::services;
using namespace std::chrono_literals;
using vostel::model::MailAccount;
using vostel::model::MailFailure;
using vostel::test::FakeClock;
using vostel::test::hex;
using vostel::test::run;
using vostel::test::signInState;

namespace {

const QString genA = hex('a', 64);
// Alert records share the secret store with the accounts and sign-ins, and this prefix keeps them
// apart. It must equal the scheduler's own prefix, or the seeded records would not be found.
const QString prefix = "background.windows.v1.";

// Records the calls in order and finishes each one without suspending. Tests play the user by
// calling onResponse themselves.
class FakeNotices : public DesktopNotices {
public:
    bool setUpWorks = true;
    bool ready = false;
    std::optional<QString> launchPayload;
    QStringList events;
    ResponseCallback onResponse;

    // The callback is kept even when set-up is scripted to fail, and ready then stays false, so
    // permitted() answers no.
    QCoro::Task<bool> initialize(ResponseCallback callback) override {
        events.append("initialize");
        onResponse = std::move(callback);
        ready = setUpWorks;
        co_return ready;
    }
    QCoro::Task<bool> permitted() override { co_return ready; }
    QCoro::Task<void> show(QString id) override {
        events.append("show " + id);
        co_return;
    }
    QCoro::Task<void> cancel(QString id) override {
        events.append("cancel " + id);
        co_return;
    }
    QCoro::Task<void> cancelAll() override {
        events.append("cancelAll");
        co_return;
    }
    std::optional<QString> launchAccount() override { return launchPayload; }
    // Leaves onResponse in place on purpose of the fake: a test can still send a click after
    // closing and see that the scheduler ignores it.
    QCoro::Task<void> close() override {
        events.append("close");
        ready = false;
        co_return;
    }
};

// Logs every write and delete, in order; the next read of `holdKey` can be made to wait.
class LoggingSecretStore : public vostel::test::MemorySecretStore {
public:
    QStringList log;
    QString holdKey;
    std::shared_ptr<vostel::async::Completer<void>> hold;

    // Moving the completer out leaves hold empty, so one read waits and later reads of the same
    // key pass straight through. The local pointer keeps the completer alive during the wait. The
    // value is looked up after the wait, so it is the one stored at that moment.
    QCoro::Task<std::optional<QString>> read(QString key) override {
        if (key == holdKey && hold) {
            const auto waiting = std::move(hold);
            co_await waiting->future();
        }
        co_return co_await MemorySecretStore::read(key);
    }
    // Logs before the store is asked, so a write that fails is in the log as well.
    QCoro::Task<void> write(QString key, QString value) override {
        log.append("write " + key + "=" + value);
        co_await MemorySecretStore::write(key, value);
    }
    QCoro::Task<void> remove(QString key) override {
        log.append("delete " + key);
        co_await MemorySecretStore::remove(key);
    }
};

// The scheduler is declared last and so destroyed first, before the store, vault and probes it was
// built with.
struct SchedulerTest : ::testing::Test {
    LoggingSecretStore secrets;
    SecureAccountVault vault{secrets};
    std::shared_ptr<FakeNotices> notices = std::make_shared<FakeNotices>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    vostel::test::ScriptedProbes probes;
    QStringList launched;
    std::unique_ptr<DesktopMailAlerts> alerts;

    void SetUp() override { make(); }
    // Closing stops hanging probes, so a test may end with one still open. Some tests close the
    // scheduler themselves, which means close() has to bear being called twice.
    void TearDown() override {
        // Hanging probe closes are given up on the fake clock.
        auto closing = vostel::async::share(alerts->close());
        clock->advance(10s);
        EXPECT_TRUE(vostel::test::spinUntil([&]() { return closing.isReady(); }));
    }

    // Replaces the scheduler that SetUp() made. Call it before initialize(), while the old one has
    // no timer or run going.
    void make(BackgroundRunLimits limits = {}) {
        alerts = std::make_unique<DesktopMailAlerts>(
            secrets, vault,
            DesktopMailAlerts::Parts{
                .notices = notices, .probes = probes.factory(), .clock = clock, .limits = limits});
    }
    void initialize() {
        run(alerts->initialize([this](QString id) { launched.append(id); }));
    }
    // The sign-in goes straight into the map and is not logged, but vault.add() writes through the
    // store and is. Tests that look at the whole log clear it first or add no account.
    MailAccount add(int n) {
        const MailAccount a = run(vault.add(QString("user%1@vostel.test").arg(n), "", "pw"));
        secrets.values.insert(SecureAccountVault::sessionKey(a.id()),
                              signInState(a.email(), genA, hex('c', 32)));
        return a;
    }
    // A missing record reads as a null string, so use hasRecord() where missing and empty must be
    // told apart.
    QString record(const QString& name) const { return secrets.values.value(prefix + name); }
    bool hasRecord(const QString& name) const { return secrets.values.contains(prefix + name); }
    // Including the "=" in the search keeps a longer record name from matching. section() returns
    // all that follows the first "=", so a value may contain that character itself.
    QStringList writesOf(const QString& name) const {
        QStringList out;
        for (const QString& line : secrets.log)
            if (line.startsWith("write " + prefix + name + "="))
                out.append(line.section('=', 1));
        return out;
    }
};

} // namespace

// Failed set-up has to surface as a MailFailure for the caller to show. Afterwards a switch
// answers false and stores nothing, so the setting can't read as on while no notice could appear.
TEST_F(SchedulerTest, UnavailableNoticesFailInitializeAndLeaveAlertsOff) {
    notices->setUpWorks = false;
    try {
        initialize();
        FAIL() << "expected a failure";
    } catch (const MailFailure& f) {
        EXPECT_EQ(f.message(), "Mail alerts are unavailable on this device.");
    }
    EXPECT_FALSE(run(alerts->setEnabled(true)));
    EXPECT_FALSE(hasRecord("enabled"));
}

TEST_F(SchedulerTest, SetEnabledBeforeInitializeAnswersFalseAndChangesNothing) {
    EXPECT_FALSE(run(alerts->setEnabled(true)));
    EXPECT_TRUE(secrets.log.isEmpty());
    EXPECT_EQ(run(alerts->checkNow()), 0);
}

// The first run belongs to the switch itself, and the timer adds one at 60 s and one at 120 s. At
// 59 s there is still just the first probe.
TEST_F(SchedulerTest, SwitchingOnRunsAtOnceThenEveryInterval) {
    add(0);
    initialize();
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    FakeClock::settle();
    EXPECT_EQ(record("enabled"), "true");
    // The epoch must pass the same form check as an account id. The engine refuses to run with an
    // epoch of another form.
    EXPECT_TRUE(_accountId(record("epoch")));
    EXPECT_EQ(probes.made, 1);
    clock->advance(59s);
    EXPECT_EQ(probes.made, 1);
    clock->advance(1s);
    EXPECT_EQ(probes.made, 2);
    clock->advance(60s);
    EXPECT_EQ(probes.made, 3);
    // Runs share one repeating timer. A second one would double the checks after a switch.
    EXPECT_EQ(clock->livePeriodicTimers(), 1);
    EXPECT_TRUE(run(alerts->readEnabled()));
}

// Both records are seeded as an earlier session would leave them. A new epoch would mark a change
// of the setting, and applying a stored one is not a change.
TEST_F(SchedulerTest, StoredSettingIsAppliedAtInitialize) {
    add(0);
    secrets.values.insert(prefix + "enabled", "true");
    secrets.values.insert(prefix + "epoch", hex('e', 32));
    initialize();
    FakeClock::settle();
    EXPECT_EQ(probes.made, 1);
    EXPECT_EQ(clock->livePeriodicTimers(), 1);
    EXPECT_TRUE(writesOf("epoch").isEmpty()); // nothing changed, so the epoch stays
}

TEST_F(SchedulerTest, TickOrCheckDuringARunStartsNothingNew) {
    // The default limit of 45 s would end the probe before the first tick at 60 s. With 100 s the
    // tick falls inside the run.
    make({.budget = 200s, .perAccount = 100s});
    const MailAccount a = add(0);
    probes.scripts[a.id()] = {.hang = true};
    initialize();
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    FakeClock::settle();
    EXPECT_EQ(probes.made, 1);
    // This call joins the run in progress, so it becomes ready when that run ends and returns the
    // run's count of 1.
    auto joined = vostel::async::share(alerts->checkNow());
    clock->advance(60s); // a tick while the run still waits on its probe
    EXPECT_EQ(probes.made, 1);
    EXPECT_FALSE(joined.isReady());
    clock->advance(40s); // the probe's limit ends the run
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return joined.isReady(); }));
    EXPECT_EQ(joined.get(), 1);
    // The clock now stands at 120 s, the timer's second tick. The run ended at 100 s, so nothing
    // stands in the way of a new one.
    clock->advance(20s); // the next tick starts a new run
    EXPECT_EQ(probes.made, 2);
}

// The six switches are started without waiting in between, so the scheduler has to queue them. If
// two overlapped, their epoch and setting writes could mix and the last call might not win.
TEST_F(SchedulerTest, QuickOnOffChangesApplyInCallOrder) {
    initialize();
    std::vector<vostel::async::SharedFuture<bool>> results;
    for (bool on : {true, false, true, false, true, false})
        results.push_back(vostel::async::share(alerts->setEnabled(on)));
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return results.back().isReady(); }));
    // True means that the change was applied, so switching off answers true as well.
    for (const auto& r : results)
        EXPECT_TRUE(r.get());
    EXPECT_EQ(writesOf("enabled"), (QStringList{"true", "false", "true", "false", "true", "false"}));
    // A new epoch for each change lets a run notice that it was overtaken, even when the setting
    // is back to "true" by then. The second epoch belongs to the first switch to off, so it is
    // compared with the first "false" written.
    const QStringList epochs = writesOf("epoch");
    ASSERT_EQ(epochs.size(), 6);
    EXPECT_EQ(QSet<QString>(epochs.begin(), epochs.end()).size(), 6);
    // Each change writes its epoch before its setting.
    EXPECT_LT(secrets.log.indexOf("write " + prefix + "epoch=" + epochs[1]),
              secrets.log.indexOf("write " + prefix + "enabled=false"));
    EXPECT_EQ(record("enabled"), "false");
    EXPECT_FALSE(run(alerts->readEnabled()));
    EXPECT_EQ(clock->livePeriodicTimers(), 0);
    EXPECT_EQ(notices->events.count("cancelAll"), 3);
}

TEST_F(SchedulerTest, SwitchingOffDuringARunStopsItWithinTheBestEffortLimit) {
    const MailAccount a = add(0);
    secrets.values.insert(prefix + "baseline." + a.id(), BackgroundBaseline(genA, 7, 5).toJson());
    // UID 9 is above the baseline of 5, so this probe would raise a notice if its result were
    // still used. Both its check and its close hang, the worst case for switching off.
    probes.scripts[a.id()] = {.highUid = 9, .unseen = {9}, .hang = true, .closeHangs = true};
    initialize();
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    FakeClock::settle();
    ASSERT_EQ(probes.made, 1);

    auto off = vostel::async::share(alerts->setEnabled(false));
    FakeClock::settle();
    EXPECT_TRUE(probes.log.contains("close " + a.id())); // closing started at once
    // Switching off waits for the run to wind down, but for 3 s at most, so a dead connection
    // can't hold up the user. At 2.9 s it still waits.
    clock->advance(2900ms);
    EXPECT_FALSE(off.isReady());
    clock->advance(100ms); // the hanging close is given up after 3 s
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return off.isReady(); }));
    EXPECT_TRUE(off.get());
    // The overtaken run must leave no trace: the baseline stays at 5 and no notice appears.
    EXPECT_EQ(record("baseline." + a.id()), BackgroundBaseline(genA, 7, 5).toJson());
    EXPECT_FALSE(notices->events.contains("show " + a.id()));
    EXPECT_EQ(record("enabled"), "false");
    probes.closeGate->complete(); // let the abandoned close end
    FakeClock::settle();
}

TEST_F(SchedulerTest, NewMailRaisesOneNoticeThroughTheScheduler) {
    const MailAccount a = add(0);
    secrets.values.insert(prefix + "baseline." + a.id(), BackgroundBaseline(genA, 7, 5).toJson());
    probes.scripts[a.id()] = {.highUid = 6, .unseen = {6}};
    initialize();
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    FakeClock::settle();
    EXPECT_EQ(notices->events.count("show " + a.id()), 1);
    EXPECT_EQ(record("baseline." + a.id()), BackgroundBaseline(genA, 7, 6).toJson());
    // With one account the cursor returns to the start: (0 + 1) % 1 = 0.
    EXPECT_EQ(record("cursor"), "0");
}

// With ten accounts, mail that arrives just after an account was looked at is noticed by the next
// run, a minute later, for whichever account it is.
TEST_F(SchedulerTest, WithTenAccountsEachIsLookedAtWithinTwoMinutesOfNewMail) {
    QList<MailAccount> all;
    for (int i = 0; i < 10; ++i)
        all.append(add(i));
    initialize();
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    FakeClock::settle();
    EXPECT_EQ(probes.made, 10); // the first run records every baseline
    for (const MailAccount& a : all) {
        // The first of the two ticks in the next 120 s finds UID 11 above the baseline, notifies
        // and records it. The second finds nothing higher, so the count rises by exactly one.
        probes.scripts[a.id()] = {.highUid = 11, .unseen = {11}};
        const int before = notices->events.count("show " + a.id());
        clock->advance(120s);
        EXPECT_EQ(notices->events.count("show " + a.id()), before + 1) << a.email().toStdString();
        // Nothing is unseen any more, but the highest UID must stay at 11. A lower one would look
        // like UIDs going back.
        probes.scripts[a.id()] = {.highUid = 11};
    }
}

// A payload comes from outside the program, so it is matched against the form of an id, the
// account list and the cancelled records before anything opens.
TEST_F(SchedulerTest, ClicksOpenOnlyListedAccountsWhileAlertsAreOn) {
    const MailAccount a = add(0);
    const MailAccount removed = add(1);
    const MailAccount cancelled = add(2);
    initialize();
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    run(vault.remove(removed));
    // This account is still in the vault's list, so the cancelled record alone has to stop the
    // click.
    secrets.values.insert(prefix + "cancelled." + cancelled.id(), "true");
    for (const QString& payload :
         {a.id(), removed.id(), cancelled.id(), QString("not-an-id"), a.id().toUpper()})
        notices->onResponse(payload);
    FakeClock::settle();
    EXPECT_EQ(launched, QStringList{a.id()});

    launched.clear();
    EXPECT_TRUE(run(alerts->setEnabled(false)));
    notices->onResponse(a.id());
    FakeClock::settle();
    EXPECT_TRUE(launched.isEmpty());
}

// No click arrives through the callback here. The id comes from launchAccount(), which
// initialize() has to ask for, and it opens because alerts are stored as on.
TEST_F(SchedulerTest, StartedFromANoticeOpensThatAccount) {
    const MailAccount a = add(0);
    secrets.values.insert(prefix + "enabled", "true");
    notices->launchPayload = a.id();
    initialize();
    FakeClock::settle();
    EXPECT_EQ(launched, QStringList{a.id()});
}

// The cancelled record is written and stays, while the baseline and the block are deleted. That
// record is what makes the engine skip the account and a run in progress drop its result.
TEST_F(SchedulerTest, CancelAccountClearsItsRecordsAndNotice) {
    const MailAccount a = add(0);
    initialize();
    secrets.values.insert(prefix + "baseline." + a.id(), "x");
    secrets.values.insert(prefix + "blocked." + a.id(), hex('c', 32));
    run(alerts->cancelAccount(a.id()));
    EXPECT_EQ(record("cancelled." + a.id()), "true");
    EXPECT_FALSE(hasRecord("baseline." + a.id()));
    EXPECT_FALSE(hasRecord("blocked." + a.id()));
    EXPECT_TRUE(notices->events.contains("cancel " + a.id()));

    secrets.log.clear();
    // An id of the wrong form is ignored without an error: empty, in upper case, one character too
    // long or like a path. The empty log shows that it is never made part of a record's name.
    for (const QString& bad : {QString(), a.id().toUpper(), a.id() + "0", QString("../x")})
        run(alerts->cancelAccount(bad));
    EXPECT_TRUE(secrets.log.isEmpty());
}

// A caller removing an account must learn that the cancelled record was not stored, so this
// failure is passed on and not absorbed. It also works before initialize().
TEST_F(SchedulerTest, CancelAccountReportsStoreFailures) {
    const MailAccount a = add(0);
    secrets.failingWrites.insert(prefix + "cancelled." + a.id());
    EXPECT_THROW(run(alerts->cancelAccount(a.id())), SecretStoreFailure);
}

// The engine's run throws when the account list can't be read. The scheduler turns that into 0, as
// a check started by the timer has no caller to catch it.
TEST_F(SchedulerTest, RunFailuresCountAsNothingProbed) {
    add(0);
    initialize();
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    FakeClock::settle();
    secrets.failingReads.insert(SecureAccountVault::listKey);
    EXPECT_EQ(run(alerts->checkNow()), 0);
}

TEST_F(SchedulerTest, AfterCloseNothingRunsOrChanges) {
    const MailAccount a = add(0);
    probes.scripts[a.id()] = {.hang = true};
    initialize();
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    FakeClock::settle();
    EXPECT_EQ(probes.made, 1);

    // The probe's check hangs but its close does not, so closing completes without moving the
    // clock.
    run(alerts->close());
    EXPECT_EQ(probes.open, 0); // the running run's probe was closed
    EXPECT_TRUE(notices->events.contains("close"));
    EXPECT_EQ(clock->livePeriodicTimers(), 0);
    secrets.log.clear();
    // Three intervals pass without a probe, which shows that the timer is really gone.
    clock->advance(180s);
    EXPECT_EQ(probes.made, 1);
    EXPECT_EQ(run(alerts->checkNow()), 0);
    EXPECT_FALSE(run(alerts->setEnabled(true)));
    EXPECT_FALSE(run(alerts->readEnabled()));
    // Initializing after closing is ignored without an error. The fake still holds the first
    // callback, so the click on the next line reaches the closed scheduler.
    run(alerts->initialize([this](QString id) { launched.append(id); }));
    notices->onResponse(a.id());
    FakeClock::settle();
    EXPECT_TRUE(launched.isEmpty());
    EXPECT_TRUE(secrets.log.isEmpty());
    EXPECT_EQ(notices->events.count("initialize"), 1);
}

TEST_F(SchedulerTest, SwitchingOnWhileAnOvertakenRunFinishesStartsANewRunAtOnce) {
    const MailAccount a = add(0);
    // The probe's check ends when it is closed, but its close itself hangs, so the run stays
    // unfinished after switching off.
    probes.scripts[a.id()] = {.hang = true, .closeHangs = true};
    initialize();
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    FakeClock::settle();
    ASSERT_EQ(probes.made, 1);

    // Switching off gives up on the hanging close after 3 s and answers, but the old run is still
    // unfinished behind it.
    auto off = vostel::async::share(alerts->setEnabled(false));
    clock->advance(3s);
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return off.isReady(); }));
    auto on = vostel::async::share(alerts->setEnabled(true));
    clock->advance(3s); // the old probe's close is still hanging
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return on.isReady(); }));
    EXPECT_TRUE(on.get());
    FakeClock::settle();
    // The new run must not join the overtaken one, whose result will be dropped. Otherwise
    // switching on would check nothing until a later tick.
    EXPECT_EQ(probes.made, 2);

    // A check while the new run is going joins it.
    auto joined = vostel::async::share(alerts->checkNow());
    FakeClock::settle();
    EXPECT_EQ(probes.made, 2);
    // The new probe hangs as well, so the joined check stays open until TearDown() closes the
    // scheduler.
    EXPECT_FALSE(joined.isReady());
    // Lets the old probe's close finish, so the overtaken run can end before the fixture is
    // destroyed.
    probes.closeGate->complete();
    FakeClock::settle();
}

TEST_F(SchedulerTest, NoticeClickThatStartedTheProgramIsFollowedEvenWhenASwitchLandsDuringSetUp) {
    const MailAccount a = add(0);
    secrets.values.insert(prefix + "enabled", "false");
    notices->launchPayload = a.id();
    secrets.holdKey = prefix + "enabled";
    secrets.hold = std::make_shared<vostel::async::Completer<void>>();
    // The held read moves the completer out of secrets.hold, so this copy is needed to release it
    // later.
    const auto reading = secrets.hold;
    auto initializing = vostel::async::share(alerts->initialize([this](QString id) { launched.append(id); }));
    FakeClock::settle();
    ASSERT_FALSE(initializing.isReady()); // waiting on the stored setting
    // The switch lands while initialize() is still waiting, and it completes because a hold stops
    // one read only.
    EXPECT_TRUE(run(alerts->setEnabled(true)));
    reading->complete();
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return initializing.isReady(); }));
    FakeClock::settle();
    // The click that started the program must survive the switch, even though the setting was
    // stored as off when set-up began.
    EXPECT_EQ(launched, QStringList{a.id()});
    EXPECT_TRUE(run(alerts->readEnabled())); // the switch, not the older stored setting, holds
    // Both the switch and initialize() could start the timer, and just one may be left running.
    EXPECT_EQ(clock->livePeriodicTimers(), 1);
}
