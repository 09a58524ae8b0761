// The native mailbox probe against the local provider: its own webmail sign-in, its own IMAP
// connection that only examines the INBOX, the step guard, and the snapshot it builds.
#include "app/services/alerts/background_mail.h"
#include "integration/admission/sandbox_control.h"
#include "integration/imap/sandbox_helpers.h"
#include "support/memory_secret_store.h"
#include "support/scripted_peer.h"
#include "unit/alerts/alert_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vostel::services;
using namespace vostel::test;
using json = nlohmann::ordered_json;
using vostel::model::MailAccount;
using vostel::model::MailboxReauthenticationRequired;
using vostel::model::MailFailure;

namespace {

// A permission test that counts its calls (one before each guarded step of a check: password,
// connect, login, second admission, EXAMINE, SEARCH, FETCH), can do something first and can
// start refusing.
struct Gate {
    // Counted from 1 and raised before the hook runs, so a hook that gets 7 is running ahead of
    // the seventh step.
    int calls = 0;
    // The first refused call, counted from 1; every later call is refused as well.
    int refuseFrom = 0; // 0: never
    // Awaited before the answer is given, so a test can change the provider's state between two
    // steps of a running check.
    std::function<QCoro::Task<void>(int call)> before;
};

// Takes the shared pointer by value: the coroutine frame then keeps the gate alive while the hook
// is suspended.
QCoro::Task<bool> pass(std::shared_ptr<Gate> gate) {
    const int call = ++gate->calls;
    if (gate->before) {
        auto first = gate->before(call);
        co_await std::move(first);
    }
    // With refuseFrom 4, calls 1 to 3 give true and call 4 onwards false; 0 short-circuits to true
    // for every call.
    co_return !(gate->refuseFrom && call >= gate->refuseFrom);
}

// Hooks must return a task even for the calls they ignore; this is the empty one.
QCoro::Task<void> nothing() {
    co_return;
}

// Parameters are taken by value because the coroutine may outlive the caller's temporaries. The
// message travels as base64, since a JSON string cannot carry arbitrary bytes.
QCoro::Task<void> deliverLater(QString email, QByteArray message, QString flags) {
    json body = {{"email", email.toStdString()},
                 {"folder", "INBOX"},
                 {"message_base64", message.toBase64().toStdString()}};
    if (!flags.isEmpty())
        body["flags"] = flags.toStdString();
    auto posting = sandbox::call("POST", QStringLiteral("/mail"), body);
    co_await std::move(posting);
}

// Outlives the single fixture, so each test in this process gets an address, and with it a mailbox
// and a session count, of its own.
int userCounter = 0;

// Each test starts with a new provider user whose password is in a vault over an in-memory store.
// The tests run a check through check() or failure(), steer it through the gate, and compare the
// result with what the provider reports.
struct ProbeTest : ::testing::Test {
    MemorySecretStore secrets;
    // Built on secrets, so it must stay declared after it.
    SecureAccountVault vault{secrets};
    QString email;
    QString password;
    // The value read at set-up. A test that revokes the user's sessions reads it again before its
    // next check.
    QString generation;
    MailAccount account;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Tests may put another probe here; check(), failure() and TearDown use whichever is current.
    std::shared_ptr<NativeBackgroundMailboxProbe> probe;

    void SetUp() override {
        sandbox::clearFaults();
        email = QStringLiteral("probe%1@vostel.test").arg(++userCounter);
        const json created = sandbox::post("/users", {{"email", email.toStdString()}});
        password = QString::fromStdString(created["password"].get<std::string>());
        account = run(vault.add(email, "", password));
        generation = QString::fromStdString(sandbox::userState(email)["generation"].get<std::string>());
        probe = std::make_shared<NativeBackgroundMailboxProbe>(vault);
    }
    void TearDown() override {
        // Also runs after tests that have closed the probe themselves, so it relies on close being
        // repeatable.
        run(probe->close());
        sandbox::clearFaults();
    }

    // Each call of the returned function starts a new task on the same gate. The count therefore
    // runs on across several checks in one test, and numbers such as 7 hold only for the first
    // check.
    PermissionTest permission() {
        auto g = gate;
        return [g]() { return pass(g); };
    }
    // Without an argument the check expects the user's own generation; passing another string
    // plays a mismatch.
    BackgroundMailboxSnapshot check(std::optional<QString> expected = std::nullopt) {
        return run(probe->check(account, expected.value_or(generation), permission()));
    }
    // The failure a check ends with: its type name and text.
    std::pair<QString, QString> failure(std::optional<QString> expected = std::nullopt) {
        try {
            // The handlers run from specific to general: a failure that is both a reauthentication
            // and a MailFailure is reported as "reauthentication".
            check(expected);
        } catch (const MailboxReauthenticationRequired& f) {
            return {"reauthentication", f.message()};
        } catch (const MailFailure& f) {
            return {"mail", f.message()};
        } catch (const std::exception& e) {
            return {"other", e.what()};
        }
        // A check that succeeds also gives a value, so a test expecting a failure does not pass by
        // accident.
        return {"none", {}};
    }

    // Posts one message at a time and waits for each, so in a new mailbox the UIDs follow the
    // order of the calls. Message-IDs restart at n0 on each call and may repeat; the tests go by
    // UID.
    void deliver(int n, const QString& flags = {}) {
        for (int i = 0; i < n; ++i)
            run(deliverLater(email,
                             simpleMessage("Note", "<n" + QByteArray::number(i) + "@vostel.test>",
                                           "Mon, 1 Jan 2024 10:00:00 +0000"),
                             flags));
    }
    // For tests where the order of the reported UIDs does not matter; works on a copy.
    static QList<std::int64_t> sorted(QList<std::int64_t> uids) {
        std::sort(uids.begin(), uids.end());
        return uids;
    }
    // Both ends are included: range(17, 45) holds 29 UIDs.
    static QList<std::int64_t> range(std::int64_t from, std::int64_t to) {
        QList<std::int64_t> out;
        for (std::int64_t u = from; u <= to; ++u)
            out.append(u);
        return out;
    }
};

// Compared in full, so a change to the wording the probe uses must be made here too. This text
// comes with "reauthentication", the next one with "mail".
const QString paused = "Background mail checks are paused. Sign in to this mailbox again.";
const QString stopped = "Background check stopped.";

} // namespace

TEST_F(ProbeTest, EmptyInboxHasHighestUidZeroAndNothingUnseen) {
    const BackgroundMailboxSnapshot s = check();
    EXPECT_EQ(s.generation(), generation);
    EXPECT_GT(s.uidValidity(), 0);
    // IMAP UIDs start at 1, so 0 cannot be mistaken for a message.
    EXPECT_EQ(s.highUid(), 0);
    EXPECT_TRUE(s.unseenUids().isEmpty());
    EXPECT_EQ(gate->calls, 6); // no FETCH without candidates
}

// Looks of one account share its webmail session: three leave a single provider session, and
// closing the sessions signs it out. A probe with sessions of its own ends its session on close.
TEST_F(ProbeTest, RepeatedLooksReuseOneWebmailSessionThatClosingEnds) {
    const auto providerSessions = [this]() { return sandbox::userState(email)["sessions"].get<int>(); };
    const int before = providerSessions();
    auto sessions = std::make_shared<BackgroundSessions>(vault);
    for (int i = 0; i < 3; ++i) {
        // A new probe for each look: only the shared sessions object can carry the sign-in over,
        // and closing the probe must leave it open.
        auto look = std::make_shared<NativeBackgroundMailboxProbe>(sessions);
        EXPECT_EQ(run(look->check(account, generation, permission())).generation(), generation);
        run(look->close());
        EXPECT_EQ(providerSessions(), before + 1) << "after look " << i + 1;
    }
    EXPECT_EQ(sessions->signedIn(), 1);
    run(BackgroundSessions::close(sessions));
    EXPECT_EQ(providerSessions(), before);
    EXPECT_TRUE(sessions->closed());

    // The fixture's probe was built from the vault and not from shared sessions, so its own close
    // has to sign out.
    check();
    EXPECT_EQ(providerSessions(), before + 1);
    run(probe->close());
    EXPECT_EQ(providerSessions(), before);
}

// A session withdrawn at the provider is replaced by a fresh sign-in on the next look, and the
// withdrawn one is not counted twice.
TEST_F(ProbeTest, AWithdrawnBackgroundSessionIsReplacedOnTheNextLook) {
    auto sessions = std::make_shared<BackgroundSessions>(vault);
    auto first = std::make_shared<NativeBackgroundMailboxProbe>(sessions);
    run(first->check(account, generation, permission()));
    run(first->close());
    sandbox::post("/users/revoke", {{"email", email.toStdString()}});
    // Read after the revoke, because the check compares the admission with the generation it is
    // given.
    const QString now = QString::fromStdString(sandbox::userState(email)["generation"].get<std::string>());
    auto second = std::make_shared<NativeBackgroundMailboxProbe>(sessions);
    EXPECT_EQ(run(second->check(account, now, permission())).generation(), now);
    run(second->close());
    // Exactly one session: the fresh sign-in, with nothing left of the withdrawn one.
    EXPECT_EQ(sandbox::userState(email)["sessions"].get<int>(), 1);
    run(BackgroundSessions::close(sessions));
    EXPECT_EQ(sandbox::userState(email)["sessions"].get<int>(), 0);
}

TEST_F(ProbeTest, OnlyTheThirtyHighestUnseenUndeletedMessagesAreReported) {
    deliver(45);     // UIDs 1..45, unseen
    deliver(2, "S"); // 46, 47 seen
    deliver(1, "T"); // 48 unseen but deleted
    // The limit of thirty is applied before the deleted message is dropped. UID 48 uses up one
    // place, so 29 UIDs are reported and 16 does not move up.
    const BackgroundMailboxSnapshot s = check();
    EXPECT_EQ(s.highUid(), 48);
    // The 30 highest unseen are 48 and 17..45; 48 is deleted.
    EXPECT_EQ(sorted(s.unseenUids()), range(17, 45));
}

// What Dovecot will not do on cue (a SEARCH that names a message EXAMINE did not count, FETCH rows
// nobody asked for, an INBOX without UIDVALIDITY) comes from a scripted IMAP server; the sign-in
// still goes to the real webmail.
TEST_F(ProbeTest, ScriptedServerAnswersAreCheckedAsTheSnapshotRequires) {
    // The user number and password differ between runs, so LOGIN is matched by pattern. The tags
    // V1, V2 and so on pin the order of the commands.
    const QString greeting = "S: * OK ready\n"
                             "C-MATCH: V1 LOGIN \"probe[0-9]+@vostel\\.test\" \".*\"\n"
                             "S: V1 OK in\n"
                             "C: V2 EXAMINE \"INBOX\"\n";
    // In the first case UIDNEXT 3 means that UID 3 was not there at EXAMINE, so only 1 and 2 may
    // be fetched although SEARCH names 3. The answer then adds a row for 3, a row without a UID
    // and a second row for 2; the result must still be 1 and 2, once each.
    const struct {
        const char* name;
        QString script;
        QList<std::int64_t> unseen; // in the order the client hands them over (by sequence number)
        // True when the check must end as a stale mailbox instead of giving a snapshot.
        bool stale;
    } cases[] = {
        {"late arrival, stray and repeated rows",
         "S: * 2 EXISTS\nS: * OK [UIDVALIDITY 9] v\nS: * OK [UIDNEXT 3] n\nS: V2 OK [READ-ONLY] done\n"
         "C: V3 UID SEARCH UNSEEN\nS: * 3 EXISTS\nS: * SEARCH 1 3 2\nS: V3 OK done\n"
         "C-MATCH: V4 UID FETCH (2,1|1:2|1,2) \\(UID FLAGS\\)\n"
         "S: * 2 FETCH (UID 2 FLAGS ())\nS: * 3 FETCH (UID 3 FLAGS ())\nS: * 1 FETCH (FLAGS ())\n"
         "S: * 1 FETCH (UID 1 FLAGS (\\Recent))\nS: * 2 FETCH (UID 2 FLAGS ())\nS: V4 OK done\n",
         {1, 2},
         false},
        {"flags changed to seen and deleted",
         "S: * 3 EXISTS\nS: * OK [UIDVALIDITY 9] v\nS: * OK [UIDNEXT 4] n\nS: V2 OK [READ-ONLY] done\n"
         "C: V3 UID SEARCH UNSEEN\nS: * SEARCH 1 2 3\nS: V3 OK done\n"
         "C-MATCH: V4 UID FETCH (3,2,1|1:3) \\(UID FLAGS\\)\n"
         "S: * 1 FETCH (UID 1 FLAGS (\\Seen))\nS: * 2 FETCH (UID 2 FLAGS (\\Deleted))\n"
         "S: * 3 FETCH (UID 3 FLAGS (\\Flagged))\nS: V4 OK done\n",
         {3},
         false},
        {"no UIDVALIDITY", "S: * 0 EXISTS\nS: * OK [UIDNEXT 1] n\nS: V2 OK [READ-ONLY] done\n", {}, true},
        {"no UIDNEXT", "S: * 0 EXISTS\nS: * OK [UIDVALIDITY 9] v\nS: V2 OK [READ-ONLY] done\n", {}, true},
        {"UIDVALIDITY 0",
         "S: * 0 EXISTS\nS: * OK [UIDVALIDITY 0] v\nS: * OK [UIDNEXT 1] n\nS: V2 OK done\n",
         {},
         true},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        ASSERT_TRUE(peer.load(greeting + c.script)) << peer.failure().toStdString();
        ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
        BackgroundProbeSettings settings;
        settings.host = ScriptedPeer::host();
        settings.port = peer.port();
        // Replaces the fixture's probe so that check() and failure() reach the scripted server
        // with the same vault and account.
        probe = std::make_shared<NativeBackgroundMailboxProbe>(vault, settings);
        if (c.stale) {
            EXPECT_EQ(failure(), std::make_pair(QString("mail"), vostel::model::StaleMailbox::text))
                << c.name;
            // V3 would be the SEARCH; its absence shows that the probe gave up right after
            // EXAMINE.
            EXPECT_FALSE(peer.receivedLineStartingWith("V3")) << c.name;
        } else {
            const BackgroundMailboxSnapshot s = check();
            // The flags in the FETCH answer override the SEARCH result: in the second case all
            // three were found unseen, but 1 is now seen and 2 deleted, which leaves 3.
            EXPECT_EQ(s.unseenUids(), c.unseen) << c.name;
            EXPECT_EQ(s.uidValidity(), 9) << c.name;
        }
        EXPECT_TRUE(peer.waitFinished(3000)) << c.name << ": " << peer.failure().toStdString();
        run(probe->close());
    }
}

// A server that goes silent after EXAMINE must not hold the probe until the visit's limit: SEARCH
// and FETCH are bounded by the probe's response limit (shortened here).
TEST_F(ProbeTest, ServerSilentAfterExamineEndsTheCheckAtTheResponseLimit) {
    // One message with UIDNEXT 2 makes UID 1 a candidate, which the second case needs to get as
    // far as FETCH.
    const QString examined =
        "S: * OK ready\n"
        "C-MATCH: V1 LOGIN \"probe[0-9]+@vostel\\.test\" \".*\"\n"
        "S: V1 OK in\n"
        "C: V2 EXAMINE \"INBOX\"\n"
        "S: * 1 EXISTS\nS: * OK [UIDVALIDITY 9] v\nS: * OK [UIDNEXT 2] n\nS: V2 OK [READ-ONLY] done\n"
        "C: V3 UID SEARCH UNSEEN\n";
    const struct {
        const char* name;
        QString script;
    } cases[] = {
        {"silent after SEARCH", examined + "STALL\n"},
        {"silent after FETCH",
         examined + "S: * SEARCH 1\nS: V3 OK done\nC: V4 UID FETCH 1 (UID FLAGS)\nSTALL\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        ASSERT_TRUE(peer.load(c.script)) << peer.failure().toStdString();
        ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
        BackgroundProbeSettings settings;
        settings.host = ScriptedPeer::host();
        settings.port = peer.port();
        settings.responseLimit = std::chrono::milliseconds(300);
        probe = std::make_shared<NativeBackgroundMailboxProbe>(vault, settings);
        try {
            // The 10000 given to run is far above the 300 ms response limit, so the probe's own
            // limit is reached first.
            run(probe->check(account, generation, permission()), 10000);
            // Not a fatal failure, so the probe is still closed below and the next case still
            // runs.
            ADD_FAILURE() << "the check succeeded";
        } catch (const vostel::imap::ImapError& e) {
            EXPECT_EQ(e.kind(), vostel::imap::ImapError::Kind::Timeout);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_TRUE(peer.waitFinished(1000)) << peer.failure().toStdString();
        run(probe->close());
    }
}

TEST_F(ProbeTest, MessageReadElsewhereBetweenSearchAndFetchIsNotReported) {
    deliver(3);
    const SandboxUser user{email, password};
    gate->before = [user](int call) {
        // Call 7 comes before FETCH, when SEARCH has already named UID 3 as unseen.
        if (call == 7) {
            // SELECT and not EXAMINE, since storing a flag needs a writable mailbox. EXPECT is
            // used because a fatal assertion cannot stand in a function that returns a value.
            EXPECT_TRUE(rawImap(user, {"SELECT INBOX", "UID STORE 3 +FLAGS.SILENT (\\Seen)"}));
        }
        return nothing();
    };
    const BackgroundMailboxSnapshot s = check();
    // The highest UID still counts the message that has just been read.
    EXPECT_EQ(s.highUid(), 3);
    EXPECT_EQ(sorted(s.unseenUids()), range(1, 2));
}

TEST_F(ProbeTest, EmptyStoredPasswordPausesWithoutAnyTraffic) {
    secrets.values.insert(SecureAccountVault::passwordKey(account.id()), QString());
    // Taken after set-up, so that only requests made by the check are looked at.
    const int mark = sandbox::lastSeq();
    EXPECT_EQ(failure(), std::make_pair(QString("reauthentication"), paused));
    EXPECT_TRUE(sandbox::requestsSince(mark).empty());
}

TEST_F(ProbeTest, GuardRefusingAfterLoginStopsBeforeExamine) {
    // Call 4 is the second admission, directly after the login. The count of 4 below shows that no
    // later step asked for permission.
    gate->refuseFrom = 4;
    EXPECT_EQ(failure(), std::make_pair(QString("mail"), stopped));
    EXPECT_EQ(gate->calls, 4);
}

TEST_F(ProbeTest, ClosingDuringACheckStopsItAndCloseIsHarmlessTwice) {
    // Call 5 comes before EXAMINE. The close is launched without being awaited, as the check is
    // itself suspended in this hook. The gate goes on giving permission, so the stop can only come
    // from the close.
    gate->before = [this](int call) {
        if (call == 5)
            vostel::async::launch(probe->close());
        return nothing();
    };
    EXPECT_EQ(failure(), std::make_pair(QString("mail"), stopped));
    run(probe->close());
    run(probe->close());
    try {
        run(probe->recheck(account));
        FAIL() << "recheck after close";
    } catch (const MailFailure& f) {
        EXPECT_EQ(f.message(), stopped);
    }
}

TEST_F(ProbeTest, RefusedImapLoginPauses) {
    gate->before = [this](int call) -> QCoro::Task<void> {
        // Call 3 comes before the login, when the probe has already read the old password at call
        // 1.
        if (call != 3)
            return nothing();
        // The address is passed as a parameter and not captured: this lambda is a temporary, gone
        // before the coroutine resumes, while parameters live on in its frame.
        return [](QString who) -> QCoro::Task<void> {
            auto changing = sandbox::call("POST", QStringLiteral("/users/password"),
                                          {{"email", who.toStdString()}, {"password", "another-password-1"}});
            co_await std::move(changing);
        }(email);
    };
    EXPECT_EQ(failure(), std::make_pair(QString("reauthentication"), paused));
}

TEST_F(ProbeTest, AdmissionUnderAnotherGenerationPauses) {
    EXPECT_EQ(failure(QString(64, 'd')), std::make_pair(QString("reauthentication"), paused));
}

TEST_F(ProbeTest, ExpiredGrantFailsWithTheAdmissionText) {
    // The expiry lies ten seconds in the past. The failure is a plain mail failure and not a
    // request to sign in again, so it carries a different text from the paused one.
    sandbox::post("/users/expiry",
                  {{"email", email.toStdString()}, {"expires_at", QDateTime::currentSecsSinceEpoch() - 10}});
    EXPECT_EQ(failure(), std::make_pair(QString("mail"),
                                        QString("Mailbox access could not be verified. Sign in again.")));
}

TEST_F(ProbeTest, RecheckGivesAFreshGrantAndTheStoredSignInIsNeverTouched) {
    const QString appState = signInState(email, generation, QString(32, 'c'));
    secrets.values.insert(SecureAccountVault::sessionKey(account.id()), appState);
    // A copy of the whole store, so a write to any key would show up in the comparison below.
    const auto before = secrets.values;
    const int mark = sandbox::lastSeq();
    check();
    const MailboxAdmission grant = run(probe->recheck(account));
    EXPECT_NO_THROW(grant.requireCurrent(account));
    EXPECT_EQ(grant.generation(), generation);
    EXPECT_EQ(secrets.values, before);
    // Its own fresh sign-in: bootstrap, login, then grants.
    const json log = sandbox::requestsSince(mark);
    // Fatal, because the next lines index into the log.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0]["endpoint"], "bootstrap");
    EXPECT_EQ(log[1]["endpoint"], "login");
}

TEST_F(ProbeTest, EngineBlocksAnAccountWhoseSignInIsRefused) {
    auto store = std::make_shared<MapMailStore>();
    store->values["enabled"] = "true";
    store->values["epoch"] = QString(32, 'e');
    secrets.values.insert(SecureAccountVault::sessionKey(account.id()),
                          signInState(email, generation, QString(32, 'c')));
    // Changes only the vault; the provider keeps the old password and so refuses the sign-in.
    run(vault.updatePassword(account, "not-the-password"));
    BackgroundMailEngine engine(vault, store, std::make_shared<RecordingNotices>(),
                                [this]() { return std::make_shared<NativeBackgroundMailboxProbe>(vault); });
    EXPECT_EQ(run(engine.run()), 1);
    // The block holds the same 32-character value that was put into the stored sign-in state
    // above. There is no baseline, as the refused check gave no snapshot.
    EXPECT_EQ(store->values.value("blocked." + account.id()), QString(32, 'c'));
    EXPECT_FALSE(store->values.contains("baseline." + account.id()));
}
