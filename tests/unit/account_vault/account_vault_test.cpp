/*
 * Checks how mail accounts are kept in a key-value secret store: one JSON list under a single key,
 * plus a password and an optional session for an account under keys built from its id. Most tests
 * run the vault over a store backed by a recording host, so they can inspect stored values,
 * compare the order of calls, and plant damaged text or failures. Operations are coroutine tasks,
 * and run drives each to its end and lets its exception out. The order of store calls matters
 * throughout, because it decides what is left behind when a step fails.
 */
#include "app/services/account_vault/account_vault.h"
#include "support/async_test.h"
#include "unit/secret_store/recording_host.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace vostel::services;
using vostel::model::MailAccount;
using vostel::model::MailFailure;
using vostel::test::RecordingHost;
using vostel::test::run;

namespace {

const std::string listKey = "accounts.v1";

// Members are constructed in the order declared: the store is built from host.app and the vault
// from the store, so the host has to come first and the vault last. GoogleTest makes a new fixture
// for each test, so every test starts with its own host.
struct VaultTest : ::testing::Test {
    RecordingHost host;
    WindowsDpapiSecretStore store{host.app};
    SecureAccountVault vault{store};

    // The MailFailure text the task ends with, or "" when it succeeds.
    template <typename T> QString failureOf(QCoro::Task<T> task) {
        // Only MailFailure becomes text. Another exception leaves this helper and fails the test,
        // so an expected message also proves the kind of failure.
        try {
            run(std::move(task));
            return {};
        } catch (const MailFailure& f) {
            return f.message();
        }
    }

    // Gives each recorded call as method and key, such as "readSecret accounts.v1". Values are
    // left out, so comparing the result checks order and target, not content. Calls pile up until
    // a test clears host.calls.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& c : host.calls)
            out.push_back(c.method + " " + c.key());
        return out;
    }

    // Adds user0, user1 and so on, each finished before the next starts, because the limit and the
    // colour depend on how many accounts are already stored.
    void addMany(int n) {
        for (int i = 0; i < n; ++i)
            run(vault.add(QString("user%1@example.com").arg(i), "", "pw"));
    }
};

const QString damaged = "Saved accounts could not be opened safely.";
const QString badInput = "Enter a full email address and mailbox password.";

} // namespace

TEST_F(VaultTest, AddStoresNormalisedAccountPasswordAndCompactList) {
    const MailAccount a = run(vault.add("  Ann.Lee@Example.COM ", "  Work  ", "  secret "));
    // \A and \z match only the very ends of the text, whereas $ would also accept a newline after
    // the id.
    EXPECT_TRUE(QRegularExpression("\\A[a-f0-9]{32}\\z").match(a.id()).hasMatch()) << a.id().toStdString();
    EXPECT_EQ(a.email(), "ann.lee@example.com");
    EXPECT_EQ(a.label(), "Work");
    EXPECT_EQ(a.color(), 0);
    // The password keeps its outer spaces, unlike the address and the label, since spaces can be
    // part of a password.
    EXPECT_EQ(host.secrets["account." + a.id().toStdString() + ".password"], "  secret ");
    // Compared as exact text, so the order of the fields and the absence of spaces are part of the
    // stored form.
    EXPECT_EQ(host.secrets[listKey],
              "[{\"id\":\"" + a.id().toStdString() +
                  "\",\"email\":\"ann.lee@example.com\",\"label\":\"Work\",\"color\":0}]");
    EXPECT_EQ(run(vault.passwordFor(a.id())), QString("  secret "));

    const auto loaded = run(vault.loadAccounts());
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0].id(), a.id());

    // The password is written before the list, so a list never names an account without one.
    const auto calls = methods();
    // The password read and the reload above are recorded as well, so there may be more than three
    // calls; the first three belong to the add.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "readSecret accounts.v1");
    EXPECT_EQ(calls[1], "writeSecret account." + a.id().toStdString() + ".password");
    EXPECT_EQ(calls[2], "writeSecret accounts.v1");

    // The address differs only in case, so it is normalised before it is compared with the stored
    // ones.
    EXPECT_EQ(failureOf(vault.add("ANN.LEE@example.com", "", "x")),
              "This account is already on this device.");
}

TEST_F(VaultTest, AddInputRules) {
    struct Case {
        QString email;
        QString label;
        QString password;
        bool accepted;
    };
    // The limits are tried on both sides: a label of 80 characters passes and 81 fails, a password
    // of 4096 passes and 4097 fails. The label is measured as typed, so 79 letters and two spaces
    // count as 81 although trimming would leave 79.
    const Case cases[] = {
        {"a1@example.com", QString(80, u'L'), "p", true},
        {"a2@example.com", "", QString(4096, u'p'), true},
        {"a3@example.com", QString(79, u'L') + "  ", "p", false}, // 81 before trimming
        {"a4@example.com", QString(81, u'L'), "p", false},
        {"a5@example.com", "tab\there", "p", false},
        {"a6@example.com", "", "", false},
        {"a7@example.com", "", QString(4097, u'p'), false},
        {"not-an-address", "", "p", false},
        {"a8@example", "", "p", false},
        {"", "", "p", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email.toStdString() + " label " + std::to_string(c.label.size()));
        // Cleared for each case, so the check below sees only the calls of this one add.
        host.calls.clear();
        const QString failure = failureOf(vault.add(c.email, c.label, c.password));
        if (c.accepted) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_EQ(failure, badInput);
            // Even refused input costs one read: the list is loaded before the input is checked.
            EXPECT_EQ(methods(), std::vector<std::string>{"readSecret accounts.v1"}) << "nothing written";
        }
    }
    const auto accounts = run(vault.loadAccounts());
    // Only the first two rows were accepted. The second had no label, and it stays empty instead
    // of being filled from the address.
    ASSERT_EQ(accounts.size(), 2);
    EXPECT_EQ(accounts[1].label(), "");
}

TEST_F(VaultTest, TenAccountLimitComesBeforeTheDuplicateCheck) {
    addMany(10);
    EXPECT_EQ(failureOf(vault.add("new@example.com", "", "pw")),
              "You can add up to ten accounts on this device.");
    // This address is already stored, so both rules apply; getting the limit message shows which
    // one is checked first.
    EXPECT_EQ(failureOf(vault.add("user0@example.com", "", "pw")),
              "You can add up to ten accounts on this device.");
    EXPECT_EQ(run(vault.loadAccounts()).size(), 10);
}

TEST_F(VaultTest, ColourFollowsTheCountAtAddTime) {
    addMany(7);
    auto accounts = run(vault.loadAccounts());
    std::vector<int> colours;
    for (const auto& a : accounts)
        colours.push_back(a.color());
    // The colour is the number of stored accounts before the add, modulo 6: the sixth account gets
    // 5 % 6 = 5, the seventh 6 % 6 = 0.
    EXPECT_EQ(colours, (std::vector<int>{0, 1, 2, 3, 4, 5, 0}));

    run(vault.remove(accounts[0]));
    const MailAccount next = run(vault.add("next@example.com", "", "pw"));
    // Seven accounts less one leaves six, and 6 % 6 = 0. The seventh account already has colour 0,
    // so colours may repeat and must not be used to identify an account.
    EXPECT_EQ(next.color(), 0) << "six stored after the removal";
    EXPECT_EQ(host.secrets.count("account." + accounts[0].id().toStdString() + ".password"), 0u);
}

TEST_F(VaultTest, DamagedStoredListsFailAsOne) {
    // 31 hex digits; entry appends one more to reach the 32 an id needs, so entry(1, ...) has an
    // id ending in 1.
    const std::string id = "0123456789abcdef0123456789abcde";
    auto entry = [&](int i, const std::string& email, int color = 0) {
        return "{\"id\":\"" + id + std::to_string(i % 10) + "\",\"email\":\"" + email +
               "\",\"label\":\"\",\"color\":" + std::to_string(color) + "}";
    };
    std::string eleven = "[";
    for (int i = 0; i < 11; ++i)
        eleven += (i ? "," : "") + entry(i, "u" + std::to_string(i) + "@example.com");
    eleven += "]";
    // Ten entries are still fine (ids only differ in the last digit, so build them 0..9).
    std::string ten = "[";
    for (int i = 0; i < 10; ++i)
        ten += (i ? "," : "") + entry(i, "u" + std::to_string(i) + "@example.com");
    ten += "]";

    struct Case {
        const char* name;
        std::string stored;
        bool loads;
    };
    const Case cases[] = {
        {"ten", ten, true},
        {"empty array", "[]", true},
        {"eleven entries", eleven, false},
        {"duplicate id", "[" + entry(1, "a@example.com") + "," + entry(1, "b@example.com") + "]", false},
        {"duplicate address", "[" + entry(1, "a@example.com") + "," + entry(2, "a@example.com") + "]", false},
        {"colour 6", "[" + entry(1, "a@example.com", 6) + "]", false},
        {"not JSON", "[{\"id\":", false},
        {"an object", entry(1, "a@example.com"), false},
        {"an element that is not an object", "[" + entry(1, "a@example.com") + ",5]", false},
        {"nothing but spaces", "  ", false},
        {"trailing garbage", "[]x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case plants its own text, so nothing carries over from the case before.
        host.secrets[listKey] = c.stored;
        EXPECT_EQ(failureOf(vault.loadAccounts()), c.loads ? QString() : damaged);
        if (!c.loads) {
            // Adding loads the list first, so it stops with the same message before any write.
            EXPECT_EQ(failureOf(vault.add("new@example.com", "", "pw")), damaged);
            EXPECT_EQ(host.secrets[listKey], c.stored) << "a damaged list is never overwritten";
        }
    }
    // A missing key is not damage: it means no accounts yet, while a stored value of only spaces
    // is refused above.
    host.secrets.erase(listKey);
    EXPECT_TRUE(run(vault.loadAccounts()).isEmpty());
}

TEST_F(VaultTest, StoreFailuresPassThroughUnchanged) {
    // The override answers every call with an error, whatever the method. Callers must see the
    // store's own exception type, not the message for a damaged list.
    host.override = [](const RecordingHost::Call&) { return RecordingHost::storageError(); };
    EXPECT_THROW(run(vault.loadAccounts()), SecretStoreFailure);
    EXPECT_THROW(run(vault.add("a@example.com", "", "pw")), SecretStoreFailure);
    EXPECT_THROW(run(vault.sessionFor("0123456789abcdef0123456789abcdef")), SecretStoreFailure);
}

TEST_F(VaultTest, FailedListWriteRemovesTheNewPassword) {
    run(vault.add("first@example.com", "", "pw"));
    const std::string before = host.secrets[listKey];
    host.override = [](const RecordingHost::Call& c) -> std::optional<vostel::engine::MethodReply> {
        if (c.method == "writeSecret" && c.key() == "accounts.v1")
            return RecordingHost::storageError();
        // Returning nullopt lets the host handle the call as usual, so here only the list write
        // fails.
        return std::nullopt;
    };
    host.calls.clear();
    EXPECT_THROW(run(vault.add("second@example.com", "", "pw")), SecretStoreFailure);
    const auto calls = methods();
    // The four calls are the list read, the password write, the failed list write and the delete
    // that undoes the password write.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].rfind("deleteSecret account.", 0), 0u);
    // The failed add returns no account, so the new id is not known here. The key is taken from
    // the recorded password write by cutting off the method name.
    EXPECT_EQ(calls[3], "deleteSecret" + calls[1].substr(std::string("writeSecret").size()));
    EXPECT_EQ(host.secrets.size(), 2u) << "only the first account's list and password remain";
    EXPECT_EQ(host.secrets[listKey], before);
}

TEST_F(VaultTest, RemoveDeletesSecretsThenRewritesTheList) {
    const MailAccount a = run(vault.add("a@example.com", "", "pw"));
    const MailAccount b = run(vault.add("b@example.com", "", "pw"));
    run(vault.saveSession(a.id(), "{\"s\":1}"));
    host.calls.clear();
    run(vault.remove(a));
    const std::string aid = a.id().toStdString();
    // The secrets go before the list entry. If a step fails in between, the account is still
    // listed and the removal can be repeated; the other order could leave secrets that no listed
    // account points to.
    EXPECT_EQ(methods(), (std::vector<std::string>{"deleteSecret account." + aid + ".password",
                                                   "deleteSecret account." + aid + ".session",
                                                   "readSecret accounts.v1", "writeSecret accounts.v1"}));
    const auto left = run(vault.loadAccounts());
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].id(), b.id());
    EXPECT_EQ(run(vault.sessionFor(a.id())), std::nullopt);

    // An account that is not listed: its secrets go, the list is written back unchanged.
    const std::string list = host.secrets[listKey];
    run(vault.remove(MailAccount("ffffffffffffffffffffffffffffffff", "x@example.com", "", 0)));
    EXPECT_EQ(host.secrets[listKey], list);

    // A failing first step ends the operation there.
    host.override = [](const RecordingHost::Call& c) -> std::optional<vostel::engine::MethodReply> {
        if (c.method == "deleteSecret")
            return RecordingHost::storageError();
        return std::nullopt;
    };
    host.calls.clear();
    EXPECT_THROW(run(vault.remove(b)), SecretStoreFailure);
    // The password delete fails, so the session delete and the list rewrite are not tried and the
    // account stays listed.
    EXPECT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(run(vault.loadAccounts()).size(), 1);
}

TEST_F(VaultTest, UpdatePasswordAndSessions) {
    const MailAccount a = run(vault.add("a@example.com", "", "old"));
    struct Case {
        QString password;
        bool accepted;
    };
    // The same bounds as for a new account, 1 to 4096 characters, but a refusal has its own
    // message.
    const Case cases[] = {
        {"x", true}, {QString(4096, u'p'), true}, {"", false}, {QString(4097, u'p'), false}};
    for (const auto& c : cases) {
        host.calls.clear();
        const QString failure = failureOf(vault.updatePassword(a, c.password));
        if (c.accepted) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(methods(),
                      std::vector<std::string>{"writeSecret account." + a.id().toStdString() + ".password"})
                << "the list is not read";
            EXPECT_EQ(run(vault.passwordFor(a.id())), c.password);
        } else {
            EXPECT_EQ(failure, "Enter the mailbox password.");
            // A refused password is turned down before any store access, unlike in add, which
            // reads the list first.
            EXPECT_TRUE(host.calls.empty());
        }
    }

    // An account without a session gives nullopt, not a failure.
    EXPECT_EQ(run(vault.sessionFor(a.id())), std::nullopt);
    run(vault.saveSession(a.id(), "state"));
    EXPECT_EQ(host.secrets["account." + a.id().toStdString() + ".session"], "state");
    EXPECT_EQ(run(vault.sessionFor(a.id())), QString("state"));
    run(vault.clearSession(a.id()));
    EXPECT_EQ(run(vault.sessionFor(a.id())), std::nullopt);
}

TEST_F(VaultTest, BackgroundVaultKeepsSessionsInMemoryOnly) {
    const MailAccount a = run(vault.add("a@example.com", "", "pw"));
    run(vault.saveSession(a.id(), "stored"));
    EphemeralBackgroundVault background(vault);
    // Forgets the calls made while setting up, so the empty check below covers the background
    // sessions alone. That check has to come before passwordFor, which does go to the store.
    host.calls.clear();

    EXPECT_EQ(run(background.sessionFor(a.id())), std::nullopt) << "starts empty, never reads the stored one";
    run(background.saveSession(a.id(), "probe"));
    EXPECT_EQ(run(background.sessionFor(a.id())), QString("probe"));
    run(background.clearSession(a.id()));
    EXPECT_EQ(run(background.sessionFor(a.id())), std::nullopt);
    // The session was just cleared, so a new one is saved to give forgetSessions something to
    // drop.
    run(background.saveSession(a.id(), "probe2"));
    background.forgetSessions();
    EXPECT_EQ(run(background.sessionFor(a.id())), std::nullopt);
    EXPECT_TRUE(host.calls.empty()) << "sessions never touch the store";

    EXPECT_EQ(run(background.passwordFor(a.id())), QString("pw"));
    // Saving, clearing and forgetting in the background vault left the stored session as it was.
    EXPECT_EQ(host.secrets["account." + a.id().toStdString() + ".session"], "stored");
}

TEST(AccountIds, AreFreshLowercaseHex) {
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = newAccountId();
        ASSERT_TRUE(QRegularExpression("\\A[a-f0-9]{32}\\z").match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    // A set keeps one copy of equal ids, so a single repeat would make the size fall below 200.
    EXPECT_EQ(seen.size(), 200);
}

namespace {
// A store whose list write and clean-up delete fail with distinguishable errors.
struct TwoFaultStore : SecretStore {
    std::map<QString, QString> values;
    QCoro::Task<std::optional<QString>> read(QString key) override {
        auto it = values.find(key);
        co_return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<void> write(QString key, QString value) override {
        // Only the list write fails. The password write has to succeed, or there would be nothing
        // to clean up.
        if (key == "accounts.v1")
            throw std::runtime_error("list write");
        values[key] = value;
        co_return;
    }
    QCoro::Task<void> remove(QString) override {
        throw std::runtime_error("clean-up delete");
        // Not reached, but co_return is what makes this function a coroutine. Without it the throw
        // would leave the call itself, and the function would not produce a task that carries the
        // exception to whoever awaits it.
        co_return;
    }
};
} // namespace

TEST(AccountVaultCleanUp, AFailedCleanUpIsReportedInsteadOfTheWrite) {
    TwoFaultStore store;
    SecureAccountVault vault(store);
    try {
        run(vault.add("a@example.com", "", "pw"));
        FAIL();
    } catch (const std::runtime_error& e) {
        // Both errors have the same type, so only the text shows that the clean-up error replaced
        // the one from the list write.
        EXPECT_STREQ(e.what(), "clean-up delete");
    }
}

TEST_F(VaultTest, AnUnreadableListIsToldApartAndOnlyItIsRemovedOnRequest) {
    const std::string password = "account.0123456789abcdef0123456789abcdef.password";
    host.secrets[listKey] = "sealed under a lost key";
    host.secrets[password] = "kept";
    bool listUnreadable = true;
    bool storageDown = false;
    // The flags are captured by reference, so changing one changes the host's next answer without
    // a new override. storageDown is tested first and wins over an unreadable list.
    host.override = [&](const RecordingHost::Call& c) -> std::optional<vostel::engine::MethodReply> {
        if (storageDown)
            return RecordingHost::storageError();
        if (c.method == "readSecret" && c.key() == listKey && listUnreadable)
            return vostel::engine::MethodReply::failure("stored_data_unreadable",
                                                        "Stored data could not be read");
        return std::nullopt;
    };
    // The host's code for unreadable data becomes an exception type of its own, so a caller can
    // offer to remove the list, which it must not do when storage is merely down.
    EXPECT_THROW(run(vault.loadAccounts()), StoredAccountsUnreadable);
    EXPECT_EQ(failureOf(vault.add("new@example.com", "", "pw")), damaged) << "it is never overwritten";
    EXPECT_EQ(host.secrets[listKey], "sealed under a lost key");

    // Storage that does not answer: nothing is removed, the failure passes through.
    storageDown = true;
    EXPECT_THROW(run(vault.removeUnreadableAccounts()), SecretStoreFailure);
    storageDown = false;
    EXPECT_EQ(host.secrets.count(listKey), 1u);

    // True means the list was unreadable and has been removed; for a readable list the answer is
    // false and nothing changes.
    EXPECT_TRUE(run(vault.removeUnreadableAccounts()));
    EXPECT_EQ(host.secrets.count(listKey), 0u);
    EXPECT_EQ(host.secrets[password], "kept") << "only the unreadable list goes";
    listUnreadable = false;
    EXPECT_TRUE(run(vault.loadAccounts()).isEmpty());
    EXPECT_EQ(failureOf(vault.add("new@example.com", "", "pw")), QString()) << "accounts can be added again";

    // A readable list is never removed this way.
    const std::string stored = host.secrets[listKey];
    EXPECT_FALSE(run(vault.removeUnreadableAccounts()));
    EXPECT_EQ(host.secrets[listKey], stored);
    // A list that reads but is not a valid list counts as unreadable too.
    host.secrets[listKey] = "[{\"id\":";
    EXPECT_THROW(run(vault.loadAccounts()), StoredAccountsUnreadable);
    // The override now lets the read through, so it is the planted text itself that is rejected as
    // a list.
    EXPECT_TRUE(run(vault.removeUnreadableAccounts()));
    EXPECT_EQ(host.secrets.count(listKey), 0u);
}
