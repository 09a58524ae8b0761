/*
 * Drives the secret store through a real method channel whose other end is a recording host in
 * memory. Each store call is run to completion, then the test looks at the result and at the calls
 * the host recorded. This shows both what the store returns and what it refuses before sending
 * anything. Tests that need a bad reply set the host's override or unplug its handler first. Since
 * the host keeps its call list until it is cleared, loops over cases empty it before they count.
 */
#include "app/services/secret_store/secret_store.h"
#include "support/async_test.h"
#include "unit/secret_store/recording_host.h"

#include <gtest/gtest.h>

using namespace vostel::services;
using vostel::engine::EncodableList;
using vostel::engine::EncodableMap;
using vostel::engine::EncodableValue;
using vostel::engine::MethodReply;
using vostel::test::RecordingHost;
using vostel::test::run;

namespace {

// GoogleTest builds a new fixture for each test, so secrets, overrides and recorded calls don't
// leak between tests. The host must be declared before the store: the store is constructed from
// host.app, and members are destroyed in reverse order.
struct StoreTest : ::testing::Test {
    RecordingHost host;
    WindowsDpapiSecretStore store{host.app};

    // Runs the task and reports whether it failed with SecretStoreFailure (any other outcome of a
    // failure is a test failure of its own).
    template <typename T> bool fails(QCoro::Task<T> task) {
        // Only SecretStoreFailure is caught; another exception leaves the helper and GoogleTest
        // reports it. The exact message is compared on each failure, so all causes must read the
        // same to the user.
        try {
            run(std::move(task));
            return false;
        } catch (const SecretStoreFailure& f) {
            EXPECT_EQ(f.message(), "Secure storage could not be opened. Your saved data has been preserved.");
            return true;
        }
    }
};

} // namespace

TEST_F(StoreTest, KeyRule) {
    struct Case {
        QString key;
        bool valid;
    };
    // The length limit is 160 characters, with 161 refused. Only the exact names "." and ".." are
    // refused for their dots; "..." and ".a" pass. Separators, blanks, control characters and
    // non-ASCII letters are refused.
    const Case cases[] = {
        {QString(160, u'k'), true},
        {"a", true},
        {"...", true},
        {".a", true},
        {"account.0123456789abcdef0123456789abcdef.password", true},
        {"Mixed-Case_09.key", true},
        {QString(161, u'k'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"a:b", false},
        {"a\n", false},
        {QString::fromUtf8("ключ"), false},
        {QString("a") + QChar(u'\0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        EXPECT_EQ(isValidSecretKey(c.key), c.valid);
        host.calls.clear();
        if (c.valid) {
            run(store.write(c.key, "v"));
            EXPECT_EQ(run(store.read(c.key)), QString("v"));
            run(store.remove(c.key));
            // One call each for write, read and remove; the list was cleared at the start of this
            // case.
            EXPECT_EQ(host.calls.size(), 3u);
        } else {
            EXPECT_TRUE(fails(store.read(c.key)));
            EXPECT_TRUE(fails(store.write(c.key, "v")));
            EXPECT_TRUE(fails(store.remove(c.key)));
            EXPECT_TRUE(host.calls.empty()) << "a refused key must not reach the channel";
        }
    }
}

TEST_F(StoreTest, CallsCarryTheWireContract) {
    run(store.write("accounts.v1", QString::fromUtf8("[\"ü\"]")));
    EXPECT_EQ(run(store.read("accounts.v1")), QString::fromUtf8("[\"ü\"]"));
    run(store.remove("accounts.v1"));
    run(store.remove("accounts.v1")); // missing key: still fine
    // For an absent key the host replies with success and a null value, which must come back as
    // nullopt and not as a failure.
    EXPECT_EQ(run(store.read("accounts.v1")), std::nullopt);
    // Stops the test here if the count is off, because the lines below index into the list.
    ASSERT_EQ(host.calls.size(), 5u);
    EXPECT_EQ(host.calls[0].method, "writeSecret");
    // The value travels as UTF-8 text: ü is sent as the two bytes C3 BC.
    EXPECT_EQ(host.calls[0].argument,
              EncodableValue(EncodableMap{{"key", "accounts.v1"}, {"value", std::string("[\"\xc3\xbc\"]")}}));
    EXPECT_EQ(host.calls[1].method, "readSecret");
    EXPECT_EQ(host.calls[1].argument, EncodableValue(EncodableMap{{"key", "accounts.v1"}}));
    EXPECT_EQ(host.calls[2].method, "deleteSecret");
    EXPECT_EQ(host.calls[2].argument, EncodableValue(EncodableMap{{"key", "accounts.v1"}}));

    // An empty value is a value, not "nothing stored".
    run(store.write("k", ""));
    EXPECT_EQ(run(store.read("k")), QString(""));
}

TEST_F(StoreTest, WriteSizeRule) {
    const QString threeByte = QString::fromUtf8("€"); // three bytes in UTF-8
    struct Case {
        const char* name;
        QString value;
        bool sent;
    };
    // The limit counts UTF-8 bytes, not characters. 174762 × 3 + 2 = 524288 is sent, while 174763
    // × 3 = 524289 is refused although the string has far fewer than 524288 characters.
    const Case cases[] = {
        {"524288 ASCII", QString(524288, u'a'), true},
        {"524289 ASCII", QString(524289, u'a'), false},
        {"174762 three-byte + 2 ASCII = 524288 bytes", threeByte.repeated(174762) + "aa", true},
        {"174763 three-byte = 524289 bytes", threeByte.repeated(174763), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.calls.clear();
        if (c.sent) {
            run(store.write("big", c.value));
            // Checked before the read, which would add a second call.
            ASSERT_EQ(host.calls.size(), 1u);
            EXPECT_EQ(run(store.read("big")), c.value);
        } else {
            EXPECT_TRUE(fails(store.write("big", c.value)));
            EXPECT_TRUE(host.calls.empty());
        }
    }
}

TEST_F(StoreTest, ReadRepliesOtherThanTextOrNullFail) {
    struct Case {
        const char* name;
        EncodableValue reply;
    };
    const Case cases[] = {
        {"int", EncodableValue(std::int32_t(5))},
        {"long", EncodableValue(std::int64_t(5))},
        {"double", EncodableValue(1.5)},
        {"bool", EncodableValue(true)},
        {"bytes", EncodableValue(vostel::engine::ByteList{1, 2})},
        {"list", EncodableValue(EncodableList{EncodableValue("a")})},
        {"map", EncodableValue(EncodableMap{{"value", "a"}})},
        {"oversized text", EncodableValue(std::string(524289, 'a'))},
        {"text that is not UTF-8", EncodableValue(std::string("\xff\xfe"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.override = [&](const RecordingHost::Call&) { return MethodReply::success(c.reply); };
        EXPECT_TRUE(fails(store.read("k")));
    }
    // The counterpart of the oversized case above: a reply of exactly 524288 bytes is still
    // accepted.
    host.override = [](const RecordingHost::Call&) { return MethodReply::success(std::string(524288, 'a')); };
    EXPECT_EQ(run(store.read("k"))->size(), 524288);
}

TEST_F(StoreTest, ErrorRepliesAndMissingHandlerFailWithoutRetry) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // Order matters: unplugging removes the host's handler and nothing puts it back, so that case
    // has to come last. The override left by the case before it is then no longer consulted.
    const Case cases[] = {
        {"error reply",
         [&] { host.override = [](const RecordingHost::Call&) { return RecordingHost::storageError(); }; }},
        {"not implemented",
         [&] { host.override = [](const RecordingHost::Call&) { return MethodReply::notImplemented(); }; }},
        {"no handler", [&] { host.unplug(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        host.calls.clear();
        EXPECT_TRUE(fails(store.write("k", "v")));
        EXPECT_TRUE(fails(store.read("k")));
        EXPECT_TRUE(fails(store.remove("k")));
        // Without a handler the host records nothing, so the count says something only for the
        // other two cases.
        if (std::string(c.name) != "no handler") {
            EXPECT_EQ(host.calls.size(), 3u) << "one call each, no retry";
        }
    }
}
