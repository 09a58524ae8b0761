// The pure parts of new-mail alerts: baseline records, the decision, notice ids, snapshot rules
// and the sign-in grant read from the stored sign-in state.
#include "app/services/alerts/background_mail.h"
#include "support/memory_secret_store.h"
#include "unit/alerts/alert_fakes.h"

#include <gtest/gtest.h>

using namespace vostel::services;
using vostel::model::MailAccount;
using vostel::model::StaleMailbox;
using vostel::test::hex;
using vostel::test::run;
using vostel::test::signInState;

namespace {

// Two well-formed generations of 64 lower-case hex digits that differ, so a test can change the
// generation without breaking its format.
const QString genA = hex('a', 64);
const QString genB = hex('b', 64);

// The snapshot's constructor checks its own rules and throws StaleMailbox, so a bad argument fails
// here, before any decision is made.
BackgroundMailboxSnapshot snap(const QString& gen, std::int64_t validity, std::int64_t high,
                               QList<std::int64_t> unseen = {}) {
    return BackgroundMailboxSnapshot(gen, validity, high, std::move(unseen));
}

} // namespace

TEST(BackgroundBaselineTest, JsonFormIsCompactInFieldOrderAndReadsBack) {
    const BackgroundBaseline b(genA, 7, 100);
    // Compared as exact text: a change in key order or spacing fails even though the JSON would
    // mean the same.
    EXPECT_EQ(b.toJson(), "{\"generation\":\"" + genA + "\",\"uid_validity\":7,\"high_uid\":100}");
    EXPECT_EQ(BackgroundBaseline::parse(b.toJson()), b);
    // 1 and 0 are the lowest values allowed: the table below refuses a uid_validity of 0 and a
    // high_uid of -1.
    EXPECT_EQ(BackgroundBaseline::parse(BackgroundBaseline(genA, 1, 0).toJson()),
              BackgroundBaseline(genA, 1, 0));
}

// Bad text gives an empty result instead of an exception, so it looks the same as having no
// record. Numbers must be written as integers: 7.0 and "7" are refused. 18446744073709551615 is
// 2^64-1, which fits an unsigned 64-bit number but not the signed type used for UIDs.
TEST(BackgroundBaselineTest, AnythingButAWellFormedRecordIsNoBaseline) {
    const QString g = "\"generation\":\"" + genA + "\"";
    const struct {
        const char* name;
        std::optional<QString> text;
    } cases[] = {
        {"nothing", std::nullopt},
        {"empty", QString()},
        {"not json", "{generation"},
        {"array", "[1,2]"},
        {"uid_validity 0", "{" + g + ",\"uid_validity\":0,\"high_uid\":1}"},
        {"uid_validity negative", "{" + g + ",\"uid_validity\":-3,\"high_uid\":1}"},
        {"uid_validity as text", "{" + g + ",\"uid_validity\":\"7\",\"high_uid\":1}"},
        {"uid_validity with fraction", "{" + g + ",\"uid_validity\":7.0,\"high_uid\":1}"},
        {"high_uid negative", "{" + g + ",\"uid_validity\":7,\"high_uid\":-1}"},
        {"high_uid missing", "{" + g + ",\"uid_validity\":7}"},
        {"high_uid beyond 64 bits", "{" + g + ",\"uid_validity\":7,\"high_uid\":18446744073709551615}"},
        {"generation upper case",
         "{\"generation\":\"" + hex('A', 64) + "\",\"uid_validity\":7,\"high_uid\":1}"},
        {"generation short", "{\"generation\":\"" + hex('a', 63) + "\",\"uid_validity\":7,\"high_uid\":1}"},
        {"generation number", "{\"generation\":5,\"uid_validity\":7,\"high_uid\":1}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BackgroundBaseline::parse(c.text), std::nullopt) << c.name;
}

TEST(BackgroundBaselineTest, LengthLimitIs512Characters) {
    const QString base = "{\"generation\":\"" + genA + "\",\"uid_validity\":7,\"high_uid\":1}";
    // Whitespace padding keeps the JSON valid, so only the length decides.
    const QString at512 = base + QString(512 - base.size(), ' ');
    // The base record is 111 characters long, so 401 spaces reach the limit and 402 pass it.
    const QString at513 = base + QString(513 - base.size(), ' ');
    EXPECT_TRUE(BackgroundBaseline::parse(at512).has_value());
    EXPECT_EQ(BackgroundBaseline::parse(at513), std::nullopt);
}

// An alert needs a previous baseline with the same generation and UIDVALIDITY, and an unseen UID
// above its high UID. From 100, unseen {99, 101} notifies because of 101, while {100, 99} does
// not, although the high UID rose to 101. The last row drops from 100 to 10 without an error,
// because UIDs are compared only within one generation.
TEST(BackgroundDecisionTest, DecisionTable) {
    const struct {
        const char* name;
        std::optional<BackgroundBaseline> previous;
        BackgroundMailboxSnapshot snapshot;
        bool notify;
    } cases[] = {
        {"first look with unseen mail", std::nullopt, snap(genA, 7, 120, {120, 101}), false},
        {"99 and 101 above 100", BackgroundBaseline(genA, 7, 100), snap(genA, 7, 101, {99, 101}), true},
        {"only up to 100", BackgroundBaseline(genA, 7, 100), snap(genA, 7, 101, {100, 99}), false},
        {"nothing unseen, higher uid", BackgroundBaseline(genA, 7, 100), snap(genA, 7, 150), false},
        {"same high uid", BackgroundBaseline(genA, 7, 100), snap(genA, 7, 100, {100}), false},
        {"new UIDVALIDITY", BackgroundBaseline(genA, 7, 100), snap(genA, 8, 130, {130}), false},
        {"new generation", BackgroundBaseline(genA, 7, 100), snap(genB, 7, 130, {130}), false},
        {"new generation, lower uid", BackgroundBaseline(genA, 7, 100), snap(genB, 7, 10, {10}), false},
    };
    for (const auto& c : cases) {
        const BackgroundDecision d = decideBackgroundMail(c.previous, c.snapshot);
        EXPECT_EQ(d.notify, c.notify) << c.name;
        // The next baseline is taken from the snapshot whether or not there is an alert. A first
        // look or a changed mailbox therefore sets a new starting point, and mail already there is
        // not announced later.
        EXPECT_EQ(d.next,
                  BackgroundBaseline(c.snapshot.generation(), c.snapshot.uidValidity(), c.snapshot.highUid()))
            << c.name;
    }
}

// With generation and UIDVALIDITY unchanged, a fall from 100 to 90 contradicts the baseline, so
// the call throws and yields no new baseline to store.
TEST(BackgroundDecisionTest, HighestUidGoingBackIsStale) {
    try {
        decideBackgroundMail(BackgroundBaseline(genA, 7, 100), snap(genA, 7, 90, {90}));
        FAIL() << "expected StaleMailbox";
    } catch (const StaleMailbox& e) {
        EXPECT_EQ(e.message(), "This folder changed. Refresh it before trying again.");
    }
}

TEST(BackgroundSnapshotTest, BrokenRulesAreStale) {
    QList<std::int64_t> thirty, thirtyOne;
    for (int i = 1; i <= 31; ++i) {
        // One loop fills both lists: 1 to 31 here, 1 to 30 in the other, on either side of the
        // limit of 30 unseen UIDs.
        thirtyOne.append(i);
        if (i <= 30)
            thirty.append(i);
    }
    EXPECT_NO_THROW(snap(genA, 1, 0));
    // The longest list that is accepted; its UIDs all lie within the high UID of 31.
    EXPECT_NO_THROW(snap(genA, 1, 31, thirty));
    // Each row breaks one rule only. The 31 unseen UIDs come with a high UID of 40, so their
    // number is the sole reason to refuse them; {6} fails because it lies above 5.
    const struct {
        const char* name;
        QString gen;
        std::int64_t validity, high;
        QList<std::int64_t> unseen;
    } cases[] = {
        {"upper-case generation", hex('A', 64), 1, 5, {}},
        {"uidvalidity 0", genA, 0, 5, {}},
        {"negative high uid", genA, 1, -1, {}},
        {"31 unseen", genA, 1, 40, thirtyOne},
        {"repeat", genA, 1, 5, {3, 3}},
        {"uid 0", genA, 1, 5, {0}},
        {"above high uid", genA, 1, 5, {6}},
    };
    for (const auto& c : cases)
        EXPECT_THROW(snap(c.gen, c.validity, c.high, c.unseen), StaleMailbox) << c.name;
}

// The first eight digits are read as a 32-bit number and the top bit is cleared, so the result
// fits a non-negative int: ffffffff becomes 7fffffff, or 2147483647, and 80000000 becomes 0.
// Digits after the eighth have no effect, so ids that differ only there, or only in the top bit,
// share a number.
TEST(NotificationIdTest, FirstEightHexDigitsWithoutTheTopBit) {
    EXPECT_EQ(_notificationId(hex('f', 32)), 2147483647);
    EXPECT_EQ(_notificationId("00000001" + hex('f', 24)), 1);
    EXPECT_EQ(_notificationId("80000000" + hex('0', 24)), 0);
    EXPECT_EQ(_notificationId("7fffffff" + hex('0', 24)), 2147483647);
    EXPECT_EQ(_notificationId("0a0b0c0d" + hex('0', 24)), 0x0a0b0c0d);
}

// The last bad value has a leading space and 31 digits. Its length of 32 is right, so it fails on
// the character: nothing is trimmed.
TEST(AccountIdTest, ThirtyTwoLowercaseHex) {
    EXPECT_TRUE(_accountId(hex('0', 32)));
    EXPECT_TRUE(_accountId("0123456789abcdef0123456789abcdef"));
    for (const QString& bad :
         {hex('a', 31), hex('a', 33), hex('A', 32), QString(), hex('g', 32), " " + hex('a', 31)})
        EXPECT_FALSE(_accountId(bad)) << bad.toStdString();
}

// ---- The grant read from the stored sign-in state --------------------------------------------------

struct GrantTest : ::testing::Test {
    // Members are initialized in the order they are declared, and each of these uses the one
    // before: the vault needs the store, and the account is added through the vault. Keep this
    // order.
    vostel::test::MemorySecretStore secrets;
    SecureAccountVault vault{secrets};
    MailAccount account = run(vault.add("ann@vostel.test", "", "pw"));
    const QString revision = hex('c', 32);

    // Writes the state straight into the secret store under the account's session key, so a test
    // can plant text that the service would not write itself. An empty optional removes the entry.
    std::optional<BackgroundGrant> grantWith(const std::optional<QString>& state) {
        if (state)
            secrets.values.insert(SecureAccountVault::sessionKey(account.id()), *state);
        else
            secrets.values.remove(SecureAccountVault::sessionKey(account.id()));
        return run(BackgroundMailEngine::_context(vault, account));
    }
};

TEST_F(GrantTest, ValidStateGivesGenerationAndRevision) {
    const auto grant = grantWith(signInState(account.email(), genA, revision));
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->generation, genA);
    EXPECT_EQ(grant->revision, revision);
}

// Each row departs from a valid state in one way and yields no grant rather than an exception. The
// schema must be the integer 1: both "1" and 1.0 are refused.
TEST_F(GrantTest, AnyOtherStateGivesNoGrant) {
    const QString e = account.email();
    // Source of the oversized row. Padding goes in before the closing brace, so the JSON stays
    // valid, and the length comes to (n - 1) + (131073 - n) + 1 = 131073, one over the limit.
    const QString longState = signInState(e, genA, revision);
    const struct {
        const char* name;
        std::optional<QString> state;
    } cases[] = {
        {"nothing stored", std::nullopt},
        {"schema 2", signInState(e, genA, revision, 2)},
        {"another email", signInState("bob@vostel.test", genA, revision)},
        {"email in other case", signInState("Ann@vostel.test", genA, revision)},
        {"upper-case generation", signInState(e, hex('A', 64), revision)},
        {"revision too short", signInState(e, genA, hex('c', 31))},
        {"schema as text",
         QString(signInState(e, genA, revision)).replace("\"schema\":1", "\"schema\":\"1\"")},
        {"schema with fraction",
         QString(signInState(e, genA, revision)).replace("\"schema\":1", "\"schema\":1.0")},
        {"generation null", QString(signInState(e, genA, revision)).replace("\"" + genA + "\"", "null")},
        {"not json", "{"},
        {"over 131072 characters",
         longState.left(longState.size() - 1) + QString(131073 - longState.size(), ' ') + "}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grantWith(c.state), std::nullopt) << c.name;
}

TEST_F(GrantTest, StateOfExactly131072CharactersIsRead) {
    const QString state = signInState(account.email(), genA, revision);
    const QString padded = state.left(state.size() - 1) + QString(131072 - state.size(), ' ') + "}";
    // Checks the padding sum itself, so that a slip there does not pass for a result about the
    // limit.
    ASSERT_EQ(padded.size(), 131072);
    EXPECT_TRUE(grantWith(padded).has_value());
}

TEST_F(GrantTest, AccountNoLongerListedAsItWasGivesNoGrant) {
    secrets.values.insert(SecureAccountVault::sessionKey(account.id()),
                          signInState(account.email(), genA, revision));
    // Same id but another address: the id alone is not enough to get the stored grant.
    const MailAccount renamed(account.id(), "other@vostel.test", "", 0);
    EXPECT_EQ(run(BackgroundMailEngine::_context(vault, renamed)), std::nullopt);
    run(vault.remove(account));
    // Stored again after the removal, so the state is certainly there and only the missing account
    // can be the reason for getting no grant.
    secrets.values.insert(SecureAccountVault::sessionKey(account.id()),
                          signInState(account.email(), genA, revision));
    EXPECT_EQ(run(BackgroundMailEngine::_context(vault, account)), std::nullopt);
}
