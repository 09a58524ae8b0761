// The check engine against scripted probes, a map store and a clock that moves only when told.
#include "app/services/alerts/background_mail.h"
#include "support/memory_secret_store.h"
#include "unit/alerts/alert_fakes.h"

#include <gtest/gtest.h>

using namespace vostel::services;
using namespace std::chrono_literals;
using vostel::model::MailAccount;
using vostel::model::MailboxReauthenticationRequired;
using vostel::model::MailFailure;
using vostel::model::StaleMailbox;
using vostel::test::FakeClock;
using vostel::test::hex;
using vostel::test::run;
using vostel::test::signInState;

namespace {

// A narrower kind of sign-in failure than the one that blocks an account.
class NarrowerReauthentication : public MailboxReauthenticationRequired {
public:
    NarrowerReauthentication() : MailboxReauthenticationRequired("narrower") {}
};

// A generation is 64 lower-case characters long. The last test in this file shows that the engine
// turns down one that is shorter, in upper case or followed by a line break, so a new constant
// must keep this form.
const QString genA = hex('a', 64);
const QString genB = hex('b', 64);
const QString epoch = hex('e', 32);

// The members are destroyed from the bottom up, so the engine goes first, while the vault, the
// probes and the visits list that its observer writes to still exist. Keep it declared last.
struct EngineTest : ::testing::Test {
    vostel::test::MemorySecretStore secrets;
    SecureAccountVault vault{secrets};
    std::shared_ptr<vostel::test::MapMailStore> store = std::make_shared<vostel::test::MapMailStore>();
    std::shared_ptr<vostel::test::RecordingNotices> notices =
        std::make_shared<vostel::test::RecordingNotices>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    vostel::test::ScriptedProbes probes;
    QList<MailAccount> accounts;
    QList<QPair<QString, std::exception_ptr>> visits; // as the engine reported them
    std::unique_ptr<BackgroundMailEngine> engine;

    // These two records are what a run needs before it looks at an account.
    // ChangesDuringAProbeStopItWithoutEffects also calls this by hand to undo a change to either
    // of them.
    void SetUp() override {
        store->values["enabled"] = "true";
        store->values["epoch"] = epoch;
    }

    // Accounts land in the list in call order, so a test that adds 0, 1, 2 can use the same number
    // as its index in ids(). Pass false to leave the account without a stored sign-in, either to
    // test that case or to store a special one.
    MailAccount add(int n, bool signedIn = true) {
        const MailAccount a = run(vault.add(QString("user%1@vostel.test").arg(n), "", "pw"));
        accounts.append(a);
        if (signedIn)
            setState(a, signInState(a.email(), genA, revisionOf(n)));
        return a;
    }
    // Pads the number to 32 lower-case hexadecimal digits, the length a revision must have. 0
    // gives thirty-two zeros, and 10 gives thirty zeros followed by "0a".
    static QString revisionOf(int n) { return QString("%1").arg(n, 32, 16, QChar('0')); }
    // Writes straight into the map behind the vault, so a test can store states of a wrong form
    // and replace one while a probe is running.
    void setState(const MailAccount& a, const QString& state) {
        secrets.values.insert(SecureAccountVault::sessionKey(a.id()), state);
    }

    // Two accounts a run keep the turn-taking cases small; the application's own limit has its
    // own tests.
    static BackgroundRunLimits twoPerRun() { return {.probesPerRun = 2}; }

    // Replaces the engine, which destroys the one before it. A test that holds a run's result must
    // therefore let that run finish before calling this again. The store, clock and probes are
    // shared, so the cursor, baselines and blocks carry over from one engine to the next, as
    // between real runs.
    BackgroundMailEngine& makeEngine(BackgroundRunLimits limits = twoPerRun()) {
        engine =
            std::make_unique<BackgroundMailEngine>(vault, store, notices, probes.factory(), clock, limits);
        // The engine reports a visit's failure here instead of throwing it. An empty exception
        // pointer means that the visit went well.
        engine->setVisitObserver([this](const QString& id, std::exception_ptr failure) {
            visits.append({id, failure});
        });
        return *engine;
    }

    // Runs with time standing still (scripted probes never wait for the clock).
    int runOnce(BackgroundRunLimits limits = twoPerRun()) { return run(makeEngine(limits).run()); }

    // Probes log other steps too, such as "close " lines. Keeping the "check " lines and cutting
    // those six characters leaves the account ids in the order they were looked at.
    QStringList checked() const {
        QStringList out;
        for (const QString& line : probes.log)
            if (line.startsWith("check "))
                out.append(line.mid(6));
        return out;
    }
    // Builds the expected order as one string, so a single comparison with checked() covers which
    // accounts were looked at, how many and in what order.
    QString ids(std::initializer_list<int> which) const {
        QStringList out;
        for (int i : which)
            out.append(accounts.at(i).id());
        return out.join(',');
    }

    // Call this just for a visit known to have failed, as rethrowing an empty exception pointer is
    // undefined. Failures that are not a MailFailure share one text, so an unexpected type shows
    // up as a plain mismatch.
    QString failureText(int visit) const {
        try {
            std::rethrow_exception(visits.at(visit).second);
        } catch (const MailFailure& f) {
            return f.message();
        } catch (...) {
            return "other failure";
        }
    }
    // Catching by reference also accepts classes derived from E, so this can't tell an exact type
    // from a narrower one. The same rule holds here as for failureText: the visit must have
    // failed.
    template <typename E> bool failedWith(int visit) const {
        try {
            std::rethrow_exception(visits.at(visit).second);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }

    // Takes the highest UID first because most tests leave the validity at 7, while
    // BackgroundBaseline takes the validity before the UID. Writing to the map directly keeps this
    // out of store->writes.
    void setBaseline(const MailAccount& a, std::int64_t highUid, std::int64_t validity = 7) {
        store->values["baseline." + a.id()] = BackgroundBaseline(genA, validity, highUid).toJson();
    }
    // A missing record goes in as nullopt. Comparing the returned optional with a baseline fails
    // when it is empty, so the tests need no separate check that a record exists.
    std::optional<BackgroundBaseline> baseline(const MailAccount& a) const {
        return BackgroundBaseline::parse(
            store->values.contains("baseline." + a.id())
                ? std::optional<QString>(store->values.value("baseline." + a.id()))
                : std::nullopt);
    }
};

} // namespace

// Uses the default limits instead of twoPerRun(), so it fails if the application's own limit drops
// below ten accounts a run.
TEST_F(EngineTest, TheApplicationsLimitLooksAtAllTenAccountsInOneRun) {
    for (int i = 0; i < 10; ++i)
        add(i);
    store->values["cursor"] = "3";
    EXPECT_EQ(runOnce(BackgroundRunLimits{}), 10);
    EXPECT_EQ(checked().join(','), ids({3, 4, 5, 6, 7, 8, 9, 0, 1, 2}));
    // Starting at 3 and passing ten accounts gives (3 + 10) % 10 = 3, so a full round leaves the
    // cursor where it was.
    EXPECT_EQ(store->values.value("cursor"), "3");
}

TEST_F(EngineTest, ARunThatRunsOutOfBudgetLeavesTheRestToTheNextRun) {
    for (int i = 0; i < 10; ++i)
        add(i);
    // Each of the first accounts takes 30 s of the 90 s budget.
    for (int i = 0; i < 10; ++i)
        probes.scripts[accounts.at(i).id()] = {.duringCheck = [this]() { clock->advance(30s); }};
    store->values["cursor"] = "0";
    // The checks end at 30, 60 and 90 s. At 90 s the budget is used up, so a fourth is not begun
    // and the cursor moves from 0 to 3.
    EXPECT_EQ(runOnce(BackgroundRunLimits{}), 3);
    EXPECT_EQ(store->values.value("cursor"), "3");
    probes.log.clear();
    // The clock still stands at 90 s here, so another three checks show that the budget counts
    // from the start of each run and not from the clock's zero.
    EXPECT_EQ(runOnce(BackgroundRunLimits{}), 3);
    EXPECT_EQ(checked().join(','), ids({3, 4, 5}));
}

// The cursor is taken modulo the number of accounts, and negative values wrap from the end. With
// three accounts, "7" starts at 1, and "-1" starts at 2 and goes on to 0. A value that is missing,
// not a number or too large for 64 bits starts at 0. The stored result is (start + visited) % 3.
TEST_F(EngineTest, CursorPicksTheStartAndAdvancesPastTheVisitedAccounts) {
    for (int i = 0; i < 3; ++i)
        add(i);
    const struct {
        std::optional<QString> cursor;
        std::initializer_list<int> expected;
        const char* next;
    } cases[] = {
        {"7", {1, 2}, "0"},  {std::nullopt, {0, 1}, "2"}, {"x1", {0, 1}, "2"},
        {"-1", {2, 0}, "1"}, {"2", {2, 0}, "1"},          {"99999999999999999999", {0, 1}, "2"},
    };
    for (const auto& c : cases) {
        probes.log.clear();
        if (c.cursor)
            store->values["cursor"] = *c.cursor;
        else
            store->values.remove("cursor");
        EXPECT_EQ(runOnce(), 2);
        EXPECT_EQ(checked().join(','), ids(c.expected)) << c.cursor.value_or("(none)").toStdString();
        EXPECT_EQ(store->values.value("cursor"), c.next) << c.cursor.value_or("(none)").toStdString();
    }
}

// The limit of two counts accounts that were probed, not accounts passed over. Otherwise the first
// two unusable ones would use up the run, and accounts 3 and 4 would not get a turn.
TEST_F(EngineTest, AccountsWithoutAUsableSignInAreSkippedAndNotCounted) {
    const MailAccount schema2 = add(0, false);
    const MailAccount otherEmail = add(1, false);
    add(2, false); // nothing stored
    add(3);
    add(4);
    setState(schema2, signInState(schema2.email(), genA, revisionOf(0), 2));
    // The state is well formed but carries another address than the account it is stored under, so
    // it must not be used for this account.
    setState(otherEmail, signInState("someone@vostel.test", genA, revisionOf(1)));

    EXPECT_EQ(runOnce(), 2);
    EXPECT_EQ(checked().join(','), ids({3, 4}));
    EXPECT_EQ(probes.made, 2);
    // The cursor moves past skipped accounts too: (0 + 5) % 5 = 0. Had it counted the two probes
    // alone, it would be "2".
    EXPECT_EQ(store->values.value("cursor"), "0"); // all five were visited
}

TEST_F(EngineTest, CancelledAccountsAreSkipped) {
    const MailAccount a = add(0);
    add(1);
    store->values["cancelled." + a.id()] = "true";
    EXPECT_EQ(runOnce(), 1);
    EXPECT_EQ(checked().join(','), ids({1}));
}

// The setting must be exactly "true" and the epoch must be in lower case, so near misses such as
// "TRUE" count as off. The missing cursor shows that a run refused at the start does not use up
// anybody's turn.
TEST_F(EngineTest, NothingRunsUnlessSwitchedOnPermittedAndWithAnEpoch) {
    add(0);
    const struct {
        const char* name;
        std::optional<QString> enabled;
        bool permitted;
        std::optional<QString> epochValue;
    } cases[] = {
        {"enabled missing", std::nullopt, true, epoch}, {"enabled false", "false", true, epoch},
        {"enabled TRUE", "TRUE", true, epoch},          {"notices not permitted", "true", false, epoch},
        {"epoch missing", "true", true, std::nullopt},  {"epoch upper case", "true", true, hex('E', 32)},
    };
    for (const auto& c : cases) {
        // Clearing drops the values from SetUp() as well, so a record that a case leaves out is
        // really absent.
        store->values.clear();
        if (c.enabled)
            store->values["enabled"] = *c.enabled;
        if (c.epochValue)
            store->values["epoch"] = *c.epochValue;
        notices->allowed = c.permitted;
        EXPECT_EQ(runOnce(), 0) << c.name;
        EXPECT_EQ(probes.made, 0) << c.name;
        EXPECT_FALSE(store->values.contains("cursor")) << c.name;
    }
}

// The first look has nothing to compare with, so UID 10 is recorded without a notice even though
// it is unseen. At the second look 12 is above 10 and notifies, while the old unseen 4 does not.
// At the third, 12 is no longer above the recorded 12.
TEST_F(EngineTest, FirstLookRecordsABaselineAndLaterUnseenMailAboveItNotifies) {
    const MailAccount a = add(0);
    probes.scripts[a.id()] = {.uidValidity = 7, .highUid = 10, .unseen = {10, 4}};
    EXPECT_EQ(runOnce(), 1);
    EXPECT_EQ(baseline(a), BackgroundBaseline(genA, 7, 10));
    EXPECT_TRUE(notices->events.isEmpty());

    probes.scripts[a.id()] = {.uidValidity = 7, .highUid = 12, .unseen = {12, 4}};
    EXPECT_EQ(runOnce(), 1);
    EXPECT_EQ(notices->events, QStringList{"show " + a.id()});
    EXPECT_EQ(baseline(a), BackgroundBaseline(genA, 7, 12));

    // The same unseen mail again raises nothing new.
    EXPECT_EQ(runOnce(), 1);
    EXPECT_EQ(notices->events.size(), 1);
    EXPECT_EQ(probes.open, 0); // every probe was closed
}

// A highest UID of 90 under a recorded 100, with the same validity, counts as a stale mailbox.
// Lowering the baseline to 90 would make mail from 91 to 100 look new again. The visit still
// counts, and the account is not blocked.
TEST_F(EngineTest, UidsGoingBackLeaveTheBaselineAndRaiseNothing) {
    const MailAccount a = add(0);
    setBaseline(a, 100);
    probes.scripts[a.id()] = {.uidValidity = 7, .highUid = 90, .unseen = {90}};
    EXPECT_EQ(runOnce(), 1);
    EXPECT_EQ(baseline(a), BackgroundBaseline(genA, 7, 100));
    EXPECT_TRUE(notices->events.isEmpty());
    ASSERT_EQ(visits.size(), 1);
    EXPECT_TRUE(failedWith<StaleMailbox>(0));
    EXPECT_FALSE(store->values.contains("blocked." + a.id()));
}

// The engine has to compare the setting, the epoch, the cancelled record and the sign-in again
// after the probe returns. Each case changes one of them in the middle of the check.
TEST_F(EngineTest, ChangesDuringAProbeStopItWithoutEffects) {
    const struct {
        const char* name;
        std::function<void(EngineTest&, const MailAccount&)> change;
    } cases[] = {
        {"switched off", [](EngineTest& t, const MailAccount&) { t.store->values["enabled"] = "false"; }},
        {"new epoch", [](EngineTest& t, const MailAccount&) { t.store->values["epoch"] = hex('f', 32); }},
        {"account removed",
         [](EngineTest& t, const MailAccount& a) { t.store->values["cancelled." + a.id()] = "true"; }},
        {"signed in again",
         [](EngineTest& t, const MailAccount& a) {
             t.setState(a, signInState(a.email(), genA, hex('9', 32)));
         }},
        {"sign-in cleared",
         [](EngineTest& t, const MailAccount& a) {
             t.secrets.values.remove(SecureAccountVault::sessionKey(a.id()));
         }},
    };
    const MailAccount a = add(0);
    for (const auto& c : cases) {
        // The previous case left its change behind, so the setting, epoch, sign-in, cancelled
        // record and baseline are all put back first. Without this a later case could pass because
        // of an earlier case's change.
        SetUp();
        setState(a, signInState(a.email(), genA, revisionOf(0)));
        store->values.remove("cancelled." + a.id());
        setBaseline(a, 10);
        store->writes.clear();
        // UID 11 is unseen and above the baseline of 10, so without the change this probe would
        // move the baseline and raise a notice.
        probes.scripts[a.id()] = {
            .highUid = 11, .unseen = {11}, .duringCheck = [this, &c, a]() { c.change(*this, a); }};
        EXPECT_EQ(runOnce(), 1) << c.name;
        // The cursor is still written, so the account has had its turn even though its result was
        // dropped.
        EXPECT_EQ(store->writes, QStringList{"cursor"}) << c.name; // no baseline
        EXPECT_TRUE(notices->events.isEmpty()) << c.name;
        EXPECT_EQ(baseline(a), BackgroundBaseline(genA, 7, 10)) << c.name;
    }
}

// The setting changes after the check made before showing, so the engine has to look once more
// after show() and take the notice back.
TEST_F(EngineTest, SwitchingOffRightAfterANoticeCancelsIt) {
    const MailAccount a = add(0);
    setBaseline(a, 10);
    probes.scripts[a.id()] = {.highUid = 11, .unseen = {11}};
    notices->onShow = [this](const QString&) { store->values["enabled"] = "false"; };
    EXPECT_EQ(runOnce(), 1);
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(notices->events, (QStringList{"show " + a.id(), "cancel " + a.id()}));
}

// Unlike switching alerts off during a probe, losing permission does not drop the result. The
// baseline moves to 11, so this mail will not raise a notice later, when permission is back.
TEST_F(EngineTest, NoticeSinkThatStopsPermittingShowsNothing) {
    const MailAccount a = add(0);
    setBaseline(a, 10);
    probes.scripts[a.id()] = {
        .highUid = 11, .unseen = {11}, .duringCheck = [this]() { notices->allowed = false; }};
    EXPECT_EQ(runOnce(), 1);
    EXPECT_TRUE(notices->events.isEmpty());
    EXPECT_EQ(baseline(a), BackgroundBaseline(genA, 7, 11)); // the look itself still counts
}

// A block keeps an account out of later runs until it is signed in again, so passing trouble must
// not cause one. A grant or snapshot under another generation is treated like a reauthentication
// failure, but a class derived from that failure is not.
TEST_F(EngineTest, OnlyExactReauthenticationFailuresBlockTheAccount) {
    const struct {
        const char* name;
        vostel::test::ProbeScript script;
        bool blocks;
    } cases[] = {
        {"reauthentication",
         {.failure = std::make_exception_ptr(MailboxReauthenticationRequired("x"))},
         true},
        {"grant generation changed", {.admissionGeneration = genB}, true},
        {"snapshot under another generation", {.snapshotGeneration = genB}, true},
        {"subclass of reauthentication",
         {.failure = std::make_exception_ptr(NarrowerReauthentication())},
         false},
        {"stale folder", {.failure = std::make_exception_ptr(StaleMailbox())}, false},
        {"mail failure",
         {.failure = std::make_exception_ptr(MailFailure("Mailbox access is temporarily unavailable."))},
         false},
        {"other failure", {.failure = std::make_exception_ptr(std::runtime_error("socket"))}, false},
    };
    const MailAccount a = add(0);
    for (const auto& c : cases) {
        // A block left by the case before would make the engine skip the account, and this case's
        // probe would not run.
        store->values.remove("blocked." + a.id());
        store->values.remove("baseline." + a.id());
        probes.scripts[a.id()] = c.script;
        EXPECT_EQ(runOnce(), 1) << c.name;
        // A block stores the sign-in revision it was made for. A missing record reads as a null
        // string, which equals QString().
        EXPECT_EQ(store->values.value("blocked." + a.id()), c.blocks ? revisionOf(0) : QString()) << c.name;
        EXPECT_FALSE(store->values.contains("baseline." + a.id())) << c.name;
    }
    ASSERT_GE(visits.size(), 2);
    // Visits pile up over the cases, one a run, so index 1 is the changed grant generation. No
    // exception was scripted there, so this text comes from the engine itself.
    EXPECT_EQ(failureText(1), "Background mail checks are paused. Sign in to this mailbox again.");
}

// The blocked record holds while it equals the current sign-in revision. Storing a state with
// another revision lifts it without anyone deleting the record.
TEST_F(EngineTest, BlockedAccountIsSkippedUntilItsSignInRevisionChanges) {
    const MailAccount a = add(0);
    add(1);
    probes.scripts[a.id()] = {.failure = std::make_exception_ptr(MailboxReauthenticationRequired("x"))};
    EXPECT_EQ(runOnce(), 2);
    EXPECT_EQ(store->values.value("blocked." + a.id()), revisionOf(0));

    probes.log.clear();
    // Without its script the probe would now go through, so account 0 can be missing from the next
    // run just because of the blocked record.
    probes.scripts.remove(a.id());
    store->values["cursor"] = "0";
    EXPECT_EQ(runOnce(), 1);
    EXPECT_EQ(checked().join(','), ids({1}));

    probes.log.clear();
    store->values["cursor"] = "0";
    setState(a, signInState(a.email(), genA, hex('7', 32))); // the user signed in again
    EXPECT_EQ(runOnce(), 2);
    EXPECT_EQ(checked().join(','), ids({0, 1}));
}

TEST_F(EngineTest, ProbePastItsLimitEndsAndTheRunGoesOn) {
    const MailAccount slow = add(0);
    const MailAccount next = add(1);
    setBaseline(next, 10);
    probes.scripts[slow.id()] = {.hang = true};
    probes.scripts[next.id()] = {.highUid = 11, .unseen = {11}};

    // The run is started without waiting for it, because the hanging probe ends only when the
    // clock is moved below.
    auto result = vostel::async::share(makeEngine().run());
    clock->advance(44s);
    EXPECT_FALSE(result.isReady());
    EXPECT_TRUE(visits.isEmpty());
    // This reaches the default limit of 45 s for one account. The probe is then ended and closed,
    // and the run goes on with the next account.
    clock->advance(1s);
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return result.isReady(); }));
    EXPECT_EQ(result.get(), 2);
    ASSERT_EQ(visits.size(), 2);
    EXPECT_EQ(visits.at(0).first, slow.id());
    EXPECT_EQ(failureText(0), "Background account check ended.");
    EXPECT_FALSE(visits.at(1).second);
    EXPECT_EQ(checked().join(','), ids({0, 1}));
    EXPECT_EQ(notices->events, QStringList{"show " + next.id()});
    EXPECT_FALSE(store->values.contains("baseline." + slow.id()));
    EXPECT_EQ(probes.open, 0);
}

TEST_F(EngineTest, RunBudgetShortensTheLastProbeAndStopsFurtherVisits) {
    for (int i = 0; i < 3; ++i) {
        const MailAccount a = add(i);
        probes.scripts[a.id()] = {.hang = true};
    }
    // The first probe gets its full 45 s. The second gets the smaller of 45 s and the 60 - 45 = 15
    // s left, so it still runs at 59 s and ends at 60 s. The third is not visited.
    auto result = vostel::async::share(makeEngine({.budget = 60s, .perAccount = 45s}).run());
    clock->advance(45s);
    EXPECT_EQ(visits.size(), 1);
    clock->advance(14s);
    EXPECT_EQ(visits.size(), 1);
    clock->advance(1s); // the second probe had only the 15 s left of the budget
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return result.isReady(); }));
    EXPECT_EQ(result.get(), 2);

    // A budget used up by the first probe visits nothing more.
    visits.clear();
    probes.log.clear();
    store->values["cursor"] = "0";
    // Here the budget is smaller than the account limit, so the first probe ends at 30 s and the
    // cursor moves just one place.
    result = vostel::async::share(makeEngine({.budget = 30s, .perAccount = 45s}).run());
    clock->advance(30s);
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return result.isReady(); }));
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(checked().join(','), ids({0}));
    EXPECT_EQ(store->values.value("cursor"), "1");
}

// A failed baseline read costs that one account its look, and the run goes on. A failed read of a
// cancelled record or of the account list ends the run with an exception, and the cursor is then
// not stored.
TEST_F(EngineTest, StoreFailuresOutsideTheProbeEndTheRunInsideItAreAbsorbed) {
    const MailAccount a = add(0);
    const MailAccount b = add(1);
    store->failingReads.insert("baseline." + a.id());
    EXPECT_EQ(runOnce(), 2);
    EXPECT_EQ(store->values.value("cursor"), "0");
    EXPECT_TRUE(baseline(b).has_value());

    store->values.remove("cursor");
    // Assigning replaces the whole set, so the baseline read from the first part works again and
    // this failure stands alone.
    store->failingReads = {"cancelled." + b.id()};
    EXPECT_THROW(runOnce(), SecretStoreFailure);
    EXPECT_FALSE(store->values.contains("cursor"));

    secrets.failingReads.insert(SecureAccountVault::listKey);
    store->failingReads.clear();
    EXPECT_THROW(runOnce(), SecretStoreFailure);
    EXPECT_FALSE(store->values.contains("cursor"));
}

// The probe must be closed before the store's exception leaves the run, or its connection would
// stay open. Account 1 is not checked, and without a stored cursor the next run begins at the same
// place.
TEST_F(EngineTest, FailedBlockedWriteStillClosesTheProbeAndEndsTheRun) {
    const MailAccount a = add(0);
    add(1);
    probes.scripts[a.id()] = {.failure = std::make_exception_ptr(MailboxReauthenticationRequired("x"))};
    store->failingWrites.insert("blocked." + a.id());
    EXPECT_THROW(runOnce(), SecretStoreFailure);
    EXPECT_TRUE(probes.log.contains("close " + a.id()));
    EXPECT_EQ(probes.open, 0);
    EXPECT_EQ(checked().join(','), ids({0})); // the run ended there
    EXPECT_FALSE(store->values.contains("cursor"));
}

// Calls the engine's parsing step directly, without a run. The line break cases matter because a
// pattern that ends in $ also matches before a final line break, so a loose pattern would let them
// through.
TEST_F(EngineTest, GrantIsTakenOnlyFromAnExactlyFormedSignInState) {
    const MailAccount a = add(0, false);
    const struct {
        const char* name;
        QString generation;
        QString revision;
        bool usable;
    } cases[] = {
        {"well formed", genA, revisionOf(0), true},
        {"generation with a final line break", genA + "\n", revisionOf(0), false},
        {"generation in upper case", hex('A', 64), revisionOf(0), false},
        {"generation of 63 characters", hex('a', 63), revisionOf(0), false},
        {"revision with a final line break", genA, revisionOf(0) + "\n", false},
        {"revision of 31 characters", genA, hex('c', 31), false},
    };
    for (const auto& c : cases) {
        setState(a, signInState(a.email(), c.generation, c.revision));
        const auto grant = run(BackgroundMailEngine::_context(vault, a));
        EXPECT_EQ(grant.has_value(), c.usable) << c.name;
        if (grant) {
            // Both parts must come back unchanged, as the revision is later compared with the
            // blocked record.
            EXPECT_EQ(*grant, (BackgroundGrant{c.generation, c.revision})) << c.name;
        }
    }
}
