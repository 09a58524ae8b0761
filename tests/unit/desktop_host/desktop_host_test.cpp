// The application's end of the window channel, driven by a scripted host over the real messenger.
#include "support/async_test.h"

#include "app/services/desktop_host/desktop_host.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <set>

using namespace vostel::engine;
using vostel::async::Completer;
using vostel::async::share;
using vostel::services::DesktopCloseGuard;
using vostel::services::DesktopHost;
using vostel::services::DesktopHostFailure;
using vostel::test::run;
using vostel::test::spinUntil;

namespace {

// Plays the host: answers "ready" and "closeWindow", records every call it gets.
class ScriptedHost {
public:
    // The handler captures this, so the object has to stay where it was built. For each call it
    // records the name, runs onCall and then replies, which lets onCall act while the caller is
    // still waiting.
    explicit ScriptedHost(MessengerEndpoint* hostSide) : channel(hostSide, "vostel.mail/windows") {
        channel.setMethodCallHandler([this](const MethodCall& call, std::function<void(MethodReply)> reply) {
            calls.push_back(call.method);
            if (onCall)
                onCall(call.method);
            // Looked up when the call arrives, so a test can make a method fail after it has
            // succeeded before. Methods not in the set succeed with an empty value, whatever their
            // name.
            if (failWith.count(call.method))
                reply(MethodReply::failure("storage_unavailable", "Secure storage unavailable"));
            else
                reply(MethodReply::success(EncodableValue()));
        });
    }

    // Calls the application and waits for its reply. A call whose reply depends on a later step of
    // the test would never return from here; such a test shares invokeMethod instead.
    ChannelResult send(const std::string& method, EncodableValue argument = {}) {
        return run(channel.invokeMethod(method, std::move(argument)));
    }

    MethodChannel channel;
    std::vector<std::string> calls;
    // Names of the methods that are answered with an error.
    std::set<std::string> failWith;
    // May be empty; runs before the reply to the call it is told about.
    std::function<void(const std::string&)> onCall;
};

// The messenger is declared first because the host is built on one of its ends. Members are
// destroyed in reverse order, so it also outlives the host.
class DesktopHostTest : public testing::Test {
protected:
    Messenger messenger;
    ScriptedHost host{messenger.hostSide()};
};

// Turns a fixed answer into the task that a close guard has to return.
QCoro::Task<bool> answer(bool value) {
    co_return value;
}

// Takes the future by value, so the coroutine's frame holds it for as long as the wait lasts.
QCoro::Task<void> awaitFuture(vostel::async::SharedFuture<void> future) {
    co_await future;
}

// The co_return is never reached, but it makes this function a coroutine. Without it the exception
// would leave the call directly instead of being kept in the task until someone awaits it.
QCoro::Task<void> failingSequence() {
    throw std::runtime_error("gateway would not close");
    co_return;
}

} // namespace

TEST_F(DesktopHostTest, InitializeInstallsTheHandlerBeforeSendingReady) {
    DesktopHost desktop(messenger.appSide(), std::nullopt);
    // A host that hands over a link as soon as it hears "ready" must find the handler in place.
    host.onCall = [&](const std::string& method) {
        // Sent from inside the "ready" call, ahead of its reply, which is the earliest moment a
        // host could do so.
        if (method == "ready")
            host.channel.notify("mailTo", EncodableValue("mailto:first@vostel.test"));
    };
    run(desktop.initialize());
    EXPECT_EQ(host.calls, std::vector<std::string>{"ready"});
    // The link travels as a message of its own, so it is waited for and not expected right after
    // initialize.
    ASSERT_TRUE(spinUntil([&] { return desktop.pendingMailto().has_value(); }));
    EXPECT_EQ(*desktop.pendingMailto(), QStringLiteral("mailto:first@vostel.test"));
}

TEST_F(DesktopHostTest, AFailedReadyReachesTheCaller) {
    host.failWith.insert("ready");
    DesktopHost desktop(messenger.appSide(), std::nullopt);
    EXPECT_THROW(run(desktop.initialize()), DesktopHostFailure);

    Messenger lonely; // nobody serves the channel on the host side
    DesktopHost unanswered(lonely.appSide(), std::nullopt);
    // With no handler at the other end, initialize has to fail and not wait for a reply that never
    // comes.
    EXPECT_THROW(run(unanswered.initialize()), DesktopHostFailure);
}

TEST_F(DesktopHostTest, CloseWindowAsksTheHost) {
    DesktopHost desktop(messenger.appSide(), std::nullopt);
    run(desktop.initialize());
    run(desktop.closeWindow());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"ready", "closeWindow"}));
    host.failWith.insert("closeWindow");
    EXPECT_THROW(run(desktop.closeWindow()), DesktopHostFailure);
}

TEST_F(DesktopHostTest, ASecondCloseRequestDuringARunningSequenceIsIgnored) {
    DesktopHost desktop(messenger.appSide(), std::nullopt);
    // The callback below captures this pointer by reference and reads it on each run, so replacing
    // it later gives the next sequence a fresh completer.
    auto release = std::make_shared<Completer<void>>();
    int runs = 0;
    desktop.onCloseRequested = [&]() {
        ++runs;
        return awaitFuture(release->future());
    };
    run(desktop.initialize());

    // Shared and not sent with send, because the reply comes once the sequence ends and the test
    // itself ends it further down.
    auto first = share(host.channel.invokeMethod("closeRequested"));
    // Makes sure the sequence is running before the second request goes out; otherwise that
    // request could be the one that starts it.
    ASSERT_TRUE(spinUntil([&] { return desktop.closing(); }));
    const ChannelResult second = host.send("closeRequested");
    EXPECT_EQ(second.kind, ChannelResult::Kind::Success) << "answered at once";
    EXPECT_FALSE(first.isReady());
    EXPECT_EQ(runs, 1);

    release->complete();
    ASSERT_TRUE(spinUntil([&] { return first.isReady(); }));
    EXPECT_EQ(first.get().kind, ChannelResult::Kind::Success);
    EXPECT_FALSE(desktop.closing());

    // A later request starts a fresh sequence.
    release = std::make_shared<Completer<void>>();
    // Completed in advance, so the sequence ends by itself and send can wait for its reply.
    release->complete();
    EXPECT_EQ(host.send("closeRequested").kind, ChannelResult::Kind::Success);
    EXPECT_EQ(runs, 2);
}

TEST_F(DesktopHostTest, AFailedSequenceBecomesTheErrorReplyAndTheNextRequestStartsAgain) {
    DesktopHost desktop(messenger.appSide(), std::nullopt);
    int runs = 0;
    desktop.onCloseRequested = [&]() {
        ++runs;
        return failingSequence();
    };
    run(desktop.initialize());
    const ChannelResult failed = host.send("closeRequested");
    EXPECT_EQ(failed.kind, ChannelResult::Kind::Error);
    // The flag must be cleared after a failure too. If it stayed set, the next request would count
    // as a repeat, be answered with success and leave runs at 1.
    EXPECT_FALSE(desktop.closing());
    EXPECT_EQ(host.send("closeRequested").kind, ChannelResult::Kind::Error);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(host.calls, std::vector<std::string>{"ready"}) << "the window was never asked to close";
}

TEST_F(DesktopHostTest, AVetoingGuardClosesNothing) {
    DesktopHost desktop(messenger.appSide(), std::nullopt);
    bool reachedShutdown = false;
    desktop.onCloseRequested = [&]() -> QCoro::Task<void> {
        // The inner lambda is the coroutine. It captures nothing and gets pointers as parameters,
        // which are copied into its frame, so it does not depend on a closure that may be gone
        // when it resumes.
        return [](DesktopHost* d, bool* reached) -> QCoro::Task<void> {
            const bool may = co_await DesktopCloseGuard::mayClose();
            if (!may)
                co_return;
            *reached = true;
            // Goes to the host while the host's own "closeRequested" is still unanswered, so both
            // directions of the channel are in use at once.
            co_await d->closeWindow();
        }(&desktop, &reachedShutdown);
    };
    run(desktop.initialize());

    auto unregister = DesktopCloseGuard::registerGuard([] { return answer(false); });
    EXPECT_EQ(host.send("closeRequested").kind, ChannelResult::Kind::Success) << "a veto is not a failure";
    EXPECT_FALSE(reachedShutdown);
    EXPECT_EQ(host.calls, std::vector<std::string>{"ready"});

    // Guards are registered through static functions and not on the DesktopHost, so one left
    // behind would still be asked in later tests.
    unregister();
    EXPECT_EQ(host.send("closeRequested").kind, ChannelResult::Kind::Success);
    EXPECT_TRUE(reachedShutdown);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"ready", "closeWindow"}));
}

TEST_F(DesktopHostTest, OnlyAcceptableMailLinksAreKept) {
    DesktopHost desktop(messenger.appSide(), QStringLiteral("mailto:start@vostel.test"));
    run(desktop.initialize());
    // Created after initialize, so it counts just the signals caused by the calls below.
    QSignalSpy changed(&desktop, &DesktopHost::changed);

    // The prefix has 7 characters, so the whole link has 16384, the greatest accepted length. One
    // more "a" gives 16385 and puts it in the ignored list.
    const std::string longest = "mailto:" + std::string(16384 - 7, 'a');
    // In order: a number, a map, a link one character too long, another scheme, a scheme that is
    // not at the start, bytes that are not UTF-8, and no value. The host gets success for all of
    // them and the pending link stays as it was.
    const EncodableValue ignored[] = {
        EncodableValue(std::int32_t(5)),
        EncodableMap{{"url", "mailto:a@vostel.test"}},
        EncodableValue(longest + "a"),
        EncodableValue("https://vostel.test/"),
        EncodableValue("see mailto:a@vostel.test"),
        EncodableValue("mailto:a\xFF@vostel.test"), // not UTF-8
        EncodableValue(),
    };
    for (const auto& arg : ignored)
        EXPECT_EQ(host.send("mailTo", arg).kind, ChannelResult::Kind::Success);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(desktop.pendingMailto(), QStringLiteral("mailto:start@vostel.test"))
        << "the command-line link stays";

    host.send("mailTo", EncodableValue("MAILTO:First@Vostel.Test"));
    host.send("mailTo", EncodableValue(longest));
    // One signal for each accepted link, even though the first was replaced before anyone took it.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(desktop.takeMailto(), QString::fromStdString(longest)) << "only the newest link is kept";
    // Taking the link also clears it.
    EXPECT_EQ(desktop.takeMailto(), std::nullopt);

    host.send("mailTo", EncodableValue("MaIlTo:x@vostel.test?subject=Hi"));
    EXPECT_EQ(desktop.takeMailto(), QStringLiteral("MaIlTo:x@vostel.test?subject=Hi")) << "stored unchanged";
    // An unknown method is answered with success and not with an error.
    EXPECT_EQ(host.send("somethingNew", EncodableValue("x")).kind, ChannelResult::Kind::Success);
}

TEST(DesktopCloseGuardTest, NewestFirstAndTheFirstFalseEnds) {
    EXPECT_TRUE(run(DesktopCloseGuard::mayClose())) << "no guards: may close";

    std::vector<std::string> asked;
    // Registers a guard that notes its name when asked, and returns the function that removes it.
    // The guard refers to the local list, so it must be removed before the test ends.
    auto guard = [&](std::string name, bool result) {
        return DesktopCloseGuard::registerGuard([&asked, name, result]() {
            asked.push_back(name);
            return answer(result);
        });
    };
    auto oldest = guard("oldest", true);
    auto middle = guard("middle", false);
    auto newest = guard("newest", true);
    EXPECT_FALSE(run(DesktopCloseGuard::mayClose()));
    EXPECT_EQ(asked, (std::vector<std::string>{"newest", "middle"})) << "the oldest is never asked";

    asked.clear();
    middle();
    middle(); // harmless the second time, and removes nothing else
    EXPECT_TRUE(run(DesktopCloseGuard::mayClose()));
    EXPECT_EQ(asked, (std::vector<std::string>{"newest", "oldest"}));

    // Being the newest, this guard is asked first. Its exception has to reach whoever awaits
    // mayClose and must not be taken for a yes or a no.
    auto failing = DesktopCloseGuard::registerGuard([]() -> QCoro::Task<bool> {
        return []() -> QCoro::Task<bool> {
            throw std::runtime_error("dialog gone");
            co_return true;
        }();
    });
    EXPECT_THROW(run(DesktopCloseGuard::mayClose()), std::runtime_error);
    failing();
    oldest();
    newest();
    asked.clear();
    EXPECT_TRUE(run(DesktopCloseGuard::mayClose()));
    EXPECT_TRUE(asked.empty());
}

TEST(DesktopCloseGuardTest, GuardsAreAskedOneAtATime) {
    auto gate = std::make_shared<Completer<void>>();
    int running = 0;
    int most = 0;
    // Counts the guards that have started but not ended, and keeps the highest count in most. Both
    // guards wait on the same gate.
    auto slow = [&]() -> QCoro::Task<bool> {
        return [](int* running, int* most, vostel::async::SharedFuture<void> wait) -> QCoro::Task<bool> {
            *most = std::max(*most, ++*running);
            co_await wait;
            --*running;
            co_return true;
        }(&running, &most, gate->future());
    };
    auto a = DesktopCloseGuard::registerGuard(slow);
    auto b = DesktopCloseGuard::registerGuard(slow);
    auto result = share(DesktopCloseGuard::mayClose());
    vostel::test::drain();
    // The first guard is held at the gate. Asking both at once would make this 2.
    EXPECT_EQ(running, 1);
    gate->complete();
    ASSERT_TRUE(spinUntil([&] { return result.isReady(); }));
    EXPECT_TRUE(result.get());
    // The first guard lowers the count before the second raises it, so the peak stays 1 over the
    // whole run.
    EXPECT_EQ(most, 1);
    a();
    b();
}
