// The native mailbox probe against the local provider: its own webmail sign-in, its own IMAP
// connection that only examines the INBOX, the step guard, and the snapshot it builds.
#include "app/services/alerts/background_mail.h"
#include "integration/admission/sandbox_control.h"
#include "integration/imap/sandbox_helpers.h"
#include "support/memory_secret_store.h"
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
    int calls = 0;
    int refuseFrom = 0; // 0: never
    std::function<QCoro::Task<void>(int call)> before;
};

QCoro::Task<bool> pass(std::shared_ptr<Gate> gate) {
    const int call = ++gate->calls;
    if (gate->before) {
        auto first = gate->before(call);
        co_await std::move(first);
    }
    co_return !(gate->refuseFrom && call >= gate->refuseFrom);
}

QCoro::Task<void> nothing() { co_return; }

QCoro::Task<void> deliverLater(QString email, QByteArray message, QString flags) {
    json body = {{"email", email.toStdString()}, {"folder", "INBOX"}, {"message_base64", message.toBase64().toStdString()}};
    if (!flags.isEmpty())
        body["flags"] = flags.toStdString();
    auto posting = sandbox::call("POST", QStringLiteral("/mail"), body);
    co_await std::move(posting);
}

int userCounter = 0;

struct ProbeTest : ::testing::Test {
    MemorySecretStore secrets;
    SecureAccountVault vault{secrets};
    QString email;
    QString password;
    QString generation;
    MailAccount account;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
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
        run(probe->close());
        sandbox::clearFaults();
    }

    PermissionTest permission() {
        auto g = gate;
        return [g]() { return pass(g); };
    }
    BackgroundMailboxSnapshot check(std::optional<QString> expected = std::nullopt) {
        return run(probe->check(account, expected.value_or(generation), permission()));
    }
    // The failure a check ends with: its type name and text.
    std::pair<QString, QString> failure(std::optional<QString> expected = std::nullopt) {
        try {
            check(expected);
        } catch (const MailboxReauthenticationRequired& f) {
            return {"reauthentication", f.message()};
        } catch (const MailFailure& f) {
            return {"mail", f.message()};
        } catch (const std::exception& e) {
            return {"other", e.what()};
        }
        return {"none", {}};
    }

    void deliver(int n, const QString& flags = {}) {
        for (int i = 0; i < n; ++i)
            run(deliverLater(email, simpleMessage("Note", "<n" + QByteArray::number(i) + "@vostel.test>",
                                                  "Mon, 1 Jan 2024 10:00:00 +0000"),
                             flags));
    }
    static QList<std::int64_t> sorted(QList<std::int64_t> uids) {
        std::sort(uids.begin(), uids.end());
        return uids;
    }
    static QList<std::int64_t> range(std::int64_t from, std::int64_t to) {
        QList<std::int64_t> out;
        for (std::int64_t u = from; u <= to; ++u)
            out.append(u);
        return out;
    }
};

const QString paused = "Background mail checks are paused. Sign in to this mailbox again.";
const QString stopped = "Background check stopped.";

} // namespace

TEST_F(ProbeTest, EmptyInboxHasHighestUidZeroAndNothingUnseen) {
    const BackgroundMailboxSnapshot s = check();
    EXPECT_EQ(s.generation(), generation);
    EXPECT_GT(s.uidValidity(), 0);
    EXPECT_EQ(s.highUid(), 0);
    EXPECT_TRUE(s.unseenUids().isEmpty());
    EXPECT_EQ(gate->calls, 6); // no FETCH without candidates
}

TEST_F(ProbeTest, OnlyTheThirtyHighestUnseenUndeletedMessagesAreReported) {
    deliver(45);      // UIDs 1..45, unseen
    deliver(2, "S");  // 46, 47 seen
    deliver(1, "T");  // 48 unseen but deleted
    const BackgroundMailboxSnapshot s = check();
    EXPECT_EQ(s.highUid(), 48);
    // The 30 highest unseen are 48 and 17..45; 48 is deleted.
    EXPECT_EQ(sorted(s.unseenUids()), range(17, 45));
}

TEST_F(ProbeTest, MessageArrivingAfterExamineIsIgnored) {
    deliver(2);
    gate->before = [this](int call) {
        return call == 6 ? deliverLater(email, simpleMessage("Late", "<late@vostel.test>", "Mon, 1 Jan 2024 11:00:00 +0000"), {})
                         : nothing();
    };
    const BackgroundMailboxSnapshot s = check();
    EXPECT_EQ(s.highUid(), 2);
    EXPECT_EQ(sorted(s.unseenUids()), range(1, 2));
}

TEST_F(ProbeTest, MessageReadElsewhereBetweenSearchAndFetchIsNotReported) {
    deliver(3);
    const SandboxUser user{email, password};
    gate->before = [user](int call) {
        if (call == 7) {
            EXPECT_TRUE(rawImap(user, {"SELECT INBOX", "UID STORE 3 +FLAGS.SILENT (\\Seen)"}));
        }
        return nothing();
    };
    const BackgroundMailboxSnapshot s = check();
    EXPECT_EQ(s.highUid(), 3);
    EXPECT_EQ(sorted(s.unseenUids()), range(1, 2));
}

TEST_F(ProbeTest, EmptyStoredPasswordPausesWithoutAnyTraffic) {
    secrets.values.insert(SecureAccountVault::passwordKey(account.id()), QString());
    const int mark = sandbox::lastSeq();
    EXPECT_EQ(failure(), std::make_pair(QString("reauthentication"), paused));
    EXPECT_TRUE(sandbox::requestsSince(mark).empty());
}

TEST_F(ProbeTest, GuardRefusingAfterLoginStopsBeforeExamine) {
    gate->refuseFrom = 4;
    EXPECT_EQ(failure(), std::make_pair(QString("mail"), stopped));
    EXPECT_EQ(gate->calls, 4);
}

TEST_F(ProbeTest, ClosingDuringACheckStopsItAndCloseIsHarmlessTwice) {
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
        if (call != 3)
            return nothing();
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
    sandbox::post("/users/expiry",
                  {{"email", email.toStdString()}, {"expires_at", QDateTime::currentSecsSinceEpoch() - 10}});
    EXPECT_EQ(failure(), std::make_pair(QString("mail"), QString("Mailbox access could not be verified. Sign in again.")));
}

TEST_F(ProbeTest, RecheckGivesAFreshGrantAndTheStoredSignInIsNeverTouched) {
    const QString appState = signInState(email, generation, QString(32, 'c'));
    secrets.values.insert(SecureAccountVault::sessionKey(account.id()), appState);
    const auto before = secrets.values;
    const int mark = sandbox::lastSeq();
    check();
    const MailboxAdmission grant = run(probe->recheck(account));
    EXPECT_NO_THROW(grant.requireCurrent(account));
    EXPECT_EQ(grant.generation(), generation);
    EXPECT_EQ(secrets.values, before);
    // Its own fresh sign-in: bootstrap, login, then grants.
    const json log = sandbox::requestsSince(mark);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0]["endpoint"], "bootstrap");
    EXPECT_EQ(log[1]["endpoint"], "login");
}

TEST_F(ProbeTest, EngineBlocksAnAccountWhoseSignInIsRefused) {
    auto store = std::make_shared<MapMailStore>();
    store->values["enabled"] = "true";
    store->values["epoch"] = QString(32, 'e');
    secrets.values.insert(SecureAccountVault::sessionKey(account.id()), signInState(email, generation, QString(32, 'c')));
    run(vault.updatePassword(account, "not-the-password"));
    BackgroundMailEngine engine(vault, store, std::make_shared<RecordingNotices>(),
                                [this]() { return std::make_shared<NativeBackgroundMailboxProbe>(vault); });
    EXPECT_EQ(run(engine.run()), 1);
    EXPECT_EQ(store->values.value("blocked." + account.id()), QString(32, 'c'));
    EXPECT_FALSE(store->values.contains("baseline." + account.id()));
}
