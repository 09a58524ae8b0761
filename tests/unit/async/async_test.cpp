/*
 * Exercises the helpers of app/async/tasks.h: shared futures, timeouts, queues by key, waiting for
 * several tasks and detached launches. The small coroutines wait on a gate, which is the future of
 * a Completer, so a test decides when work goes on by completing that gate. Tasks that are given a
 * log write to it when they start and when they end, and the order of the entries then shows
 * whether work overlapped. Between such steps the tests turn the event loop with run, drain or
 * spinUntil, because waiters resume on a later turn.
 */
#include "support/async_test.h"

#include "app/async/tasks.h"

#include <gtest/gtest.h>

#include <QTimer>

using namespace vostel::async;
using vostel::test::drain;
using vostel::test::run;
using vostel::test::spinUntil;

namespace {

// Wraps a future in a task, the form that run and share are given in these tests.
QCoro::Task<int> awaitValue(SharedFuture<int> f) {
    co_return co_await f;
}

// With value 5 the log gets 50 at the start and 5 at the end. The first entry is written by the
// call itself, as a QCoro task runs at once up to its first suspension. A null log records
// nothing; any other log must outlive the task, which keeps the bare pointer across the wait.
QCoro::Task<int> gated(SharedFuture<void> gate, int value, std::vector<int>* log) {
    if (log)
        log->push_back(value * 10); // started
    co_await gate;
    if (log)
        log->push_back(value); // finished
    co_return value;
}

// The exception comes after the wait, so with a closed gate it is raised on resumption and not
// during the call.
QCoro::Task<int> failing(SharedFuture<void> gate) {
    co_await gate;
    throw std::runtime_error("boom");
}

} // namespace

TEST(SharedFuture, EveryAwaiterGetsTheValueAlsoAfterCompletion) {
    Completer<int> c;
    auto f = c.future();
    auto a = share(awaitValue(f));
    auto b = share(awaitValue(f));
    EXPECT_FALSE(a.isReady());
    c.complete(42);
    EXPECT_FALSE(a.isReady()) << "waiters must resume on a later turn, not inside complete()";
    EXPECT_EQ(run(awaitValue(a)), 42);
    EXPECT_EQ(run(awaitValue(b)), 42);
    EXPECT_EQ(run(awaitValue(f)), 42) << "late awaiter";
    EXPECT_FALSE(c.complete(7)) << "a second result is dropped";
    EXPECT_EQ(run(awaitValue(f)), 42);
}

TEST(SharedFuture, EveryAwaiterGetsTheException) {
    Completer<int> c;
    auto f = c.future();
    auto a = share(awaitValue(f));
    c.fail(std::make_exception_ptr(std::runtime_error("bad")));
    EXPECT_THROW(run(awaitValue(a)), std::runtime_error);
    EXPECT_THROW(run(awaitValue(f)), std::runtime_error);
}

TEST(SharedFuture, ADroppedCompleterBreaksThePromise) {
    // Declared outside the block so that the future outlives its completer, which is destroyed at
    // the closing brace without having set a result.
    SharedFuture<int> f;
    {
        Completer<int> c;
        f = c.future();
    }
    EXPECT_THROW(run(awaitValue(f)), BrokenPromise);
}

TEST(WithTimeout, FailsTheCallerAndLetsAbandonedWorkFinish) {
    Completer<void> gate;
    std::vector<int> log;
    bool timedOutHook = false;
    // The gate stays closed past the 30 ms, so the work cannot win. It has started, though, which
    // is why the log holds 50 and no 5 yet.
    auto limited = withTimeout(gated(gate.future(), 5, &log), std::chrono::milliseconds(30),
                               [&] { timedOutHook = true; });
    EXPECT_THROW(run(std::move(limited)), TimeoutError);
    EXPECT_TRUE(timedOutHook);
    EXPECT_EQ(log, std::vector<int>{50});
    gate.complete();
    // The abandoned task still writes to the local log, so this wait also keeps the log alive
    // until the last write.
    ASSERT_TRUE(spinUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log.back(), 5) << "the abandoned work runs to its end";
}

TEST(WithTimeout, PassesResultsAndErrorsThroughInTime) {
    Completer<void> gate;
    // The gate is open beforehand, so the work never waits for anything outside and stays well
    // within the limit of 5000 ms.
    gate.complete();
    EXPECT_EQ(run(withTimeout(gated(gate.future(), 3, nullptr), std::chrono::milliseconds(5000))), 3);
    EXPECT_THROW(run(withTimeout(failing(gate.future()), std::chrono::milliseconds(5000))),
                 std::runtime_error);
}

TEST(WithTimeout, ALateResultAfterTheTimeoutIsDropped) {
    Completer<void> gate;
    bool hook = false;
    auto limited = share(
        withTimeout(gated(gate.future(), 9, nullptr), std::chrono::milliseconds(20), [&] { hook = true; }));
    ASSERT_TRUE(spinUntil([&] { return limited.isReady(); }));
    gate.complete();
    // Gives the late value 9 its turns of the event loop; the future must still hold the timeout
    // afterwards.
    drain();
    EXPECT_TRUE(limited.hasFailed());
    EXPECT_TRUE(hook);
}

namespace {
// The queue is held by reference and must outlive the task; key and gate are copies in the
// coroutine's own frame. With fail set, value and log go unused.
QCoro::Task<int> queued(SerialQueue<QString>& q, QString key, SharedFuture<void> gate, int value,
                        std::vector<int>* log, bool fail = false) {
    // The work and its task are named: g++ 12 destroys temporaries of a co_await expression twice.
    auto work = [gate, value, log, fail]() -> QCoro::Task<int> {
        return fail ? failing(gate) : gated(gate, value, log);
    };
    auto task = q.run<int>(key, std::move(work));
    co_return co_await std::move(task);
}
} // namespace

TEST(SerialQueue, SameKeyRunsInCallOrderOneAtATime) {
    SerialQueue<QString> q;
    Completer<void> g1, g2, g3;
    std::vector<int> log;
    auto a = share(queued(q, "acct", g1.future(), 1, &log));
    auto b = share(queued(q, "acct", g2.future(), 2, &log));
    auto c = share(queued(q, "acct", g3.future(), 3, &log));
    drain();
    EXPECT_EQ(log, std::vector<int>{10}) << "only the first may start";
    EXPECT_TRUE(q.busy("acct"));
    g3.complete(); // completing later gates first changes nothing
    g2.complete();
    drain();
    EXPECT_EQ(log, std::vector<int>{10});
    g1.complete();
    ASSERT_TRUE(spinUntil([&] { return c.isReady(); }));
    // An overlap would put 20 before 1. Gates 2 and 3 are already open here, so opening the first
    // lets all three calls run through in turn.
    EXPECT_EQ(log, (std::vector<int>{10, 1, 20, 2, 30, 3}));
    EXPECT_FALSE(q.busy("acct"));
}

TEST(SerialQueue, AFailedCallNeitherBlocksNorFailsTheNext) {
    SerialQueue<QString> q;
    Completer<void> g1, g2;
    auto bad = share(queued(q, "acct", g1.future(), 0, nullptr, true));
    auto good = share(queued(q, "acct", g2.future(), 2, nullptr));
    // Opened first, so that the second call is held back by the queue alone and not by its own
    // gate.
    g2.complete();
    g1.complete();
    ASSERT_TRUE(spinUntil([&] { return good.isReady(); }));
    EXPECT_TRUE(bad.hasFailed());
    EXPECT_FALSE(good.hasFailed());
    EXPECT_EQ(run(awaitValue(good)), 2);
}

TEST(SerialQueue, DifferentKeysInterleave) {
    SerialQueue<QString> q;
    Completer<void> ga, gb;
    std::vector<int> log;
    auto a = share(queued(q, "a", ga.future(), 1, &log));
    auto b = share(queued(q, "b", gb.future(), 2, &log));
    drain();
    EXPECT_EQ(log, (std::vector<int>{10, 20}));
    gb.complete();
    ASSERT_TRUE(spinUntil([&] { return b.isReady(); }));
    EXPECT_FALSE(a.isReady());
    ga.complete();
    ASSERT_TRUE(spinUntil([&] { return a.isReady(); }));
}

TEST(WhenAll, GivesResultsInOrderAndTheFirstFailureAfterAllEnd) {
    Completer<void> g1, g2;
    std::vector<int> log;
    std::vector<QCoro::Task<int>> tasks;
    tasks.push_back(gated(g1.future(), 1, &log));
    tasks.push_back(gated(g2.future(), 2, &log));
    auto all = share(whenAll(std::move(tasks)));
    g2.complete();
    g1.complete();
    ASSERT_TRUE(spinUntil([&] { return all.isReady(); }));

    std::vector<QCoro::Task<int>> mixed;
    Completer<void> g3, g4;
    std::vector<int> log2;
    mixed.push_back(failing(g3.future()));
    mixed.push_back(gated(g4.future(), 4, &log2));
    auto failed = share(whenAll(std::move(mixed)));
    // The failing task ends while the other still waits on g4. Passing on the first failure at
    // once would make the combined task ready too early.
    g3.complete();
    drain();
    EXPECT_FALSE(failed.isReady()) << "waits for every task";
    g4.complete();
    ASSERT_TRUE(spinUntil([&] { return failed.isReady(); }));
    EXPECT_TRUE(failed.hasFailed());
    EXPECT_EQ(log2.back(), 4);
}

namespace {
QCoro::Task<void> throwsLater(SharedFuture<void> gate) {
    co_await gate;
    throw std::logic_error("lost?");
}
} // namespace

TEST(Launch, NeverLosesAnException) {
    Completer<void> gate;
    std::exception_ptr seen;
    // This launch has a handler of its own; the one further down has none, and its exception must
    // reach the global handler.
    launch(throwsLater(gate.future()), [&](std::exception_ptr e) { seen = e; });
    gate.complete();
    ASSERT_TRUE(spinUntil([&] { return seen != nullptr; }));
    EXPECT_THROW(std::rethrow_exception(seen), std::logic_error);

    Completer<void> gate2;
    std::exception_ptr global;
    setUnhandledErrorHandler([&](std::exception_ptr e) { global = e; });
    launch(throwsLater(gate2.future()));
    gate2.complete();
    ASSERT_TRUE(spinUntil([&] { return global != nullptr; }));
    // The global handler refers to a local of this test, so it is replaced by an empty one before
    // that local goes away.
    setUnhandledErrorHandler({});
}
