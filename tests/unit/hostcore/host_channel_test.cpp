// The host's channel handler driven through the real messenger and method channel, the way the
// application reaches it, over an in-memory secret store that can be told to fail.
#include "support/async_test.h"

#include "core/host_channel_handler.h"
#include "method_channel.h"

#include <gtest/gtest.h>

#include <map>

using namespace vostel::engine;
using vostel::host::HostWindow;
using vostel::host::SecretFiles;
using vostel::host::SecretStorageError;
using vostel::test::run;

namespace {

// Keeps secrets in a map and can fail at two stages: failFolder breaks prepareFolder, while
// failOperations breaks read, write and remove once the folder is ready. The tests use
// folderPreparations to tell whether a call got as far as storage.
struct MemoryFiles : SecretFiles {
    std::map<std::string, std::string> stored;
    int folderPreparations = 0;
    bool failFolder = false;
    bool failOperations = false;

    std::string prepareFolder() override {
        // Counted before the throw, so failed attempts are included.
        ++folderPreparations;
        if (failFolder)
            throw SecretStorageError("folder");
        return "/secrets";
    }
    std::optional<std::string> read(const std::string& folder, const std::string& key) override {
        check(folder);
        auto it = stored.find(key);
        // A missing key gives nullopt, which the tests expect to reach the caller as null. A
        // stored empty string is returned as a value.
        return it == stored.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void write(const std::string& folder, const std::string& key, const std::string& value,
               bool abandonBeforeCommit) override {
        // check() can throw, and it runs before the map is touched, so a failed write leaves the
        // old value in place.
        check(folder);
        EXPECT_FALSE(abandonBeforeCommit) << "only the self-test abandons writes";
        stored[key] = value;
    }
    void remove(const std::string& folder, const std::string& key) override {
        check(folder);
        stored.erase(key);
    }
    // Runs first in read, write and remove. It also confirms that the handler passes on the folder
    // that prepareFolder returned.
    void check(const std::string& folder) const {
        EXPECT_EQ(folder, "/secrets");
        if (failOperations)
            throw std::runtime_error("disk gone"); // any failure, not only our own error type
    }
};

// The setters only raise flags, while showing, activating and posting a close are written to a log
// that this type does not own. The log must outlive the window. Because the fixture writes replies
// to the same log, window actions and replies can be compared as one sequence.
struct RecordingWindow : HostWindow {
    std::vector<std::string>* events;
    bool ready = false;
    bool closeApproved = false;
    explicit RecordingWindow(std::vector<std::string>* log) : events(log) {}
    void setAppReady() override { ready = true; }
    void setCloseApproved() override { closeApproved = true; }
    void showAndActivate() override { events->push_back("show"); }
    void activateWithToken(const std::string& token) override { events->push_back("show " + token); }
    void postClose() override { events->push_back("postClose"); }
};

// Connects a host and an app channel through one messenger and routes each call to handleHostCall.
// The log receives "reply" when the handler answers and "returned" when handleHostCall is done, so
// tests can place window actions relative to both.
class HostChannel : public testing::Test {
protected:
    HostChannel()
        : host(messenger.hostSide(), "vostel.mail/windows"), app(messenger.appSide(), "vostel.mail/windows") {
        host.setMethodCallHandler([this](const MethodCall& call, std::function<void(MethodReply)> reply) {
            // The files pointer is chosen on each call, so a test can take storage away midway by
            // clearing filesAvailable. The callback holds reply by reference, which is valid only
            // while this handler runs; handleHostCall must therefore answer before it returns.
            vostel::host::handleHostCall(call, window, filesAvailable ? &files : nullptr, [&](MethodReply r) {
                events.push_back("reply");
                reply(std::move(r));
            });
            events.push_back("returned");
        });
    }

    ChannelResult call(const std::string& method, EncodableValue argument = {}) {
        return run(app.invokeMethod(method, std::move(argument)));
    }
    static EncodableValue keyArg(const std::string& key) { return EncodableMap{{"key", key}}; }

    // ASSERT_EQ leaves only this helper, not the calling test, and keeps the error fields from
    // being judged on a result of another kind. Code, message and details are the same for every
    // cause, so the caller cannot tell a bad key from a broken disk.
    static void expectStorageError(const ChannelResult& r, const std::string& what) {
        ASSERT_EQ(r.kind, ChannelResult::Kind::Error) << what;
        EXPECT_EQ(r.error.code, "storage_unavailable") << what;
        EXPECT_EQ(r.error.message, "Secure storage unavailable") << what;
        EXPECT_TRUE(r.error.details.isNull()) << what;
    }
    // A null success covers both a completed action and a secret that does not exist.
    static void expectNull(const ChannelResult& r, const std::string& what) {
        EXPECT_EQ(r.kind, ChannelResult::Kind::Success) << what;
        EXPECT_TRUE(r.value.isNull()) << what;
    }

    // Members are built in this order, so the messenger exists before the channels that take its
    // sides and is destroyed after them. Likewise events precedes the window that points to it.
    Messenger messenger;
    MethodChannel host;
    MethodChannel app;
    MemoryFiles files;
    bool filesAvailable = true;
    std::vector<std::string> events;
    RecordingWindow window{&events};
};

} // namespace

TEST_F(HostChannel, WindowMethodsSucceedWithAnyArgument) {
    // The last argument holds a key that secret calls refuse, which shows that window methods do
    // not apply the key rule.
    const EncodableValue arguments[] = {EncodableValue(), EncodableValue(std::int32_t(7)),
                                        EncodableValue("x"), EncodableMap{{"key", "bad/key"}}};
    for (const auto& arg : arguments) {
        expectNull(call("ready", arg), "ready");
        expectNull(call("showWindow", arg), "showWindow");
    }
    EXPECT_TRUE(window.ready);
    // One "show" for each of the four arguments, with no token added since none of them carries
    // one.
    EXPECT_EQ(std::count(events.begin(), events.end(), "show"), 4);
    EXPECT_EQ(files.folderPreparations, 0) << "window methods never touch the secrets folder";
    // Secret calls do not depend on "ready" and window methods do not need storage.
    filesAvailable = false;
    expectNull(call("ready"), "ready without storage");
}

TEST_F(HostChannel, ShowWindowUsesAnActivationTokenOnlyWhenItIsPlain) {
    // An empty token, one with a space or line break, a number, and one of 513 characters are all
    // ignored. The call still succeeds and the window is shown without a token, so a bad token
    // never costs the user the window.
    const std::pair<EncodableValue, std::string> cases[] = {
        {EncodableMap{{"activation_token", "notice-7_TIME12"}}, "show notice-7_TIME12"},
        {EncodableMap{{"activation_token", ""}}, "show"},
        {EncodableMap{{"activation_token", "two words"}}, "show"},
        {EncodableMap{{"activation_token", "line\nbreak"}}, "show"},
        {EncodableMap{{"activation_token", std::int32_t(5)}}, "show"},
        {EncodableMap{{"activation_token", std::string(513, 't')}}, "show"},
    };
    for (const auto& [argument, expected] : cases) {
        events.clear();
        expectNull(call("showWindow", argument), expected);
        // The log was cleared before the call, so this is the whole sequence: the window is shown
        // before the answer goes out.
        EXPECT_EQ(events, (std::vector<std::string>{expected, "reply", "returned"}));
    }
}

TEST_F(HostChannel, CloseWindowRepliesBeforeTheCloseIsPosted) {
    events.clear();
    expectNull(call("closeWindow", EncodableValue(std::int32_t(1))), "closeWindow");
    EXPECT_TRUE(window.closeApproved);
    // Posting the close first could end the application before the caller has its answer. The
    // approval is only a flag and not a log entry, so its place in the order is not checked.
    EXPECT_EQ(events, (std::vector<std::string>{"reply", "postClose", "returned"}));
}

TEST_F(HostChannel, KeyRuleOnTheUtf8Bytes) {
    struct Case {
        std::string key;
        bool accepted;
    };
    // The accepted keys use ASCII letters, digits, dot, underscore and hyphen, and the length edge
    // lies between 160 and 161 bytes. "." and ".." consist of allowed characters but name folders,
    // so they are refused. The last case needs its explicit length of 3, because otherwise the
    // text would end at the NUL and become the valid key "a".
    const Case cases[] = {
        {"a", true},
        {std::string(160, 'k'), true},
        {"Account.0_x-Y.password", true},
        {"", false},
        {std::string(161, 'k'), false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"caf\xC3\xA9", false}, // a non-ASCII letter
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        // The counter keeps growing across the loop, so each case is measured from its own start:
        // one more for an accepted key, no change for a refused one.
        const int before = files.folderPreparations;
        const ChannelResult r = call("readSecret", keyArg(c.key));
        if (c.accepted) {
            expectNull(r, c.key);
            EXPECT_EQ(files.folderPreparations, before + 1) << c.key;
        } else {
            // Printed in escaped form because some refused keys contain bytes that would be
            // unreadable in the output.
            expectStorageError(r, testing::PrintToString(c.key));
            EXPECT_EQ(files.folderPreparations, before) << "a refused key reaches no file: " << c.key;
        }
    }
}

TEST_F(HostChannel, ArgumentsThatCarryNoValidKeyAreRefused) {
    const EncodableValue arguments[] = {
        EncodableValue(),                       // none
        EncodableValue("accounts.v1"),          // a string, not a map
        EncodableMap{{"value", "x"}},           // no "key"
        EncodableMap{{"key", std::int32_t(1)}}, // not a string
        EncodableMap{{EncodableValue(std::int32_t(1)), "accounts.v1"}},
    };
    // The unknown name "somethingElse" gets the same storage error as the real ones, so the key is
    // checked before the method name.
    for (const std::string method : {"readSecret", "writeSecret", "deleteSecret", "somethingElse"}) {
        for (const auto& arg : arguments)
            expectStorageError(call(method, arg), method);
    }
    EXPECT_EQ(files.folderPreparations, 0);
}

TEST_F(HostChannel, UnknownNameWithAValidKeyIsNotImplementedAfterPreparingTheFolder) {
    // The valid key passes the check and the folder is prepared, and only then is the name found
    // to be unknown. Without a key, as in the last line of this test, an unknown name ends as a
    // storage error instead.
    EXPECT_EQ(call("readsecret", keyArg("accounts.v1")).kind, ChannelResult::Kind::NotImplemented)
        << "names are case-sensitive";
    EXPECT_EQ(files.folderPreparations, 1);
    expectStorageError(call("unknownMethod"), "no argument");
}

TEST_F(HostChannel, SecretRoundTrips) {
    // Reading or deleting a key that was never written is a success with null, so callers need no
    // check for existence first.
    expectNull(call("readSecret", keyArg("accounts.v1")), "never written");
    expectNull(call("deleteSecret", keyArg("accounts.v1")), "delete of nothing");

    expectNull(call("writeSecret", EncodableMap{{"key", "accounts.v1"}, {"value", ""}}), "write empty");
    ChannelResult empty = call("readSecret", keyArg("accounts.v1"));
    ASSERT_EQ(empty.kind, ChannelResult::Kind::Success);
    EXPECT_EQ(empty.value, EncodableValue("")) << "the empty string is a value, not absence";

    // The quotes and the three-byte UTF-8 character must come back unchanged. Writing this text
    // also replaces the empty string stored above.
    const std::string text = "{\"accounts\":[]} \xE2\x80\x99";
    expectNull(call("writeSecret", EncodableMap{{"value", text}, {"key", "accounts.v1"}}), "write");
    EXPECT_EQ(call("readSecret", keyArg("accounts.v1")).value, EncodableValue(text));
    expectNull(call("deleteSecret", keyArg("accounts.v1")), "delete");
    expectNull(call("readSecret", keyArg("accounts.v1")), "deleted");
}

TEST_F(HostChannel, WriteNeedsAStringValue) {
    expectStorageError(call("writeSecret", keyArg("a")), "no value");
    expectStorageError(call("writeSecret", EncodableMap{{"key", "a"}, {"value", EncodableValue()}}),
                       "null value");
    expectStorageError(call("writeSecret", EncodableMap{{"key", "a"}, {"value", std::int32_t(3)}}),
                       "number value");
    // A refused write must leave no entry behind, not even an empty one.
    EXPECT_TRUE(files.stored.empty());
}

TEST_F(HostChannel, EveryStorageFailureIsTheOneError) {
    // The old value is planted so that a write or delete that slipped through would be noticed at
    // the end.
    files.stored["a"] = "old";
    files.failFolder = true;
    // "otherName" belongs in this loop because the folder is prepared before the name is looked
    // at. It is missing from the next loop, since an unknown name reaches no storage operation
    // that could fail.
    for (const std::string method : {"readSecret", "writeSecret", "deleteSecret", "otherName"})
        expectStorageError(call(method, EncodableMap{{"key", "a"}, {"value", "new"}}), "folder: " + method);
    files.failFolder = false;
    // With the folder working again, the same calls get one stage further and fail inside read,
    // write or remove.
    files.failOperations = true;
    for (const std::string method : {"readSecret", "writeSecret", "deleteSecret"})
        expectStorageError(call(method, EncodableMap{{"key", "a"}, {"value", "new"}}),
                           "operation: " + method);
    EXPECT_EQ(files.stored["a"], "old");
    filesAvailable = false;
    expectStorageError(call("readSecret", keyArg("a")), "no storage at all");
}

TEST_F(HostChannel, EveryCallIsAnsweredBeforeTheHandlerReturns) {
    // Four routes through the handler follow: a read that works, a refused key, an unknown name
    // and a window method. Each must log one reply before its return; "ready" adds nothing else
    // because it only sets a flag.
    events.clear();
    call("readSecret", keyArg("a"));
    call("readSecret", keyArg("a/b"));
    call("unknown", keyArg("a"));
    call("ready");
    EXPECT_EQ(events, (std::vector<std::string>{"reply", "returned", "reply", "returned", "reply", "returned",
                                                "reply", "returned"}));
}
