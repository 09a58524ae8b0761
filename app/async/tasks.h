// Coroutine building blocks: time limits, per-key serial queues, whenAll, fire-and-forget launch.
#pragma once

#include "shared_future.h"

#include <QCoroTask>
#include <QHash>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>

namespace vostel::async {

class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("The operation timed out") {}
};

// What happens to an exception of a launched task nobody awaits. Defaults to a line on stderr
// naming only the exception type (texts may carry outside data).
using UnhandledErrorHandler = std::function<void(std::exception_ptr)>;
void setUnhandledErrorHandler(UnhandledErrorHandler handler);
void reportUnhandled(std::exception_ptr error);

namespace detail {

template <typename T> QCoro::Task<void> pipe(QCoro::Task<T> task, std::shared_ptr<Completer<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->complete();
        } else {
            T value = co_await std::move(task);
            out->complete(std::move(value));
        }
    } catch (...) {
        out->fail(std::current_exception());
    }
}

} // namespace detail

// Starts the task and returns a future for its result; the task runs on whether or not anyone awaits.
template <typename T> SharedFuture<T> share(QCoro::Task<T> task) {
    auto completer = std::make_shared<Completer<T>>();
    auto future = completer->future();
    detail::pipe(std::move(task), completer);
    return future;
}

// Fails the caller with TimeoutError once `limit` passes; the abandoned work runs on to its own end
// and its result is dropped. `onTimeout` runs at the moment of the time-out (e.g. to close a socket
// so the abandoned work ends soon).
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit,
                           std::function<void()> onTimeout = {}) {
    auto completer = std::make_shared<Completer<T>>();
    auto future = completer->future();
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    std::weak_ptr<Completer<T>> weak = completer;
    QObject::connect(timer.get(), &QTimer::timeout, [weak, onTimeout]() {
        if (auto c = weak.lock(); c && c->fail(std::make_exception_ptr(TimeoutError())) && onTimeout)
            onTimeout();
    });
    timer->start(limit);
    detail::pipe(std::move(task), completer);
    completer.reset();
    co_return co_await future;
}

// Like withTimeout, but the limit measures stalls: the caller fails with TimeoutError once
// `progress()` has stayed the same for `stall`, or when `cap` has passed in all, however the work
// goes. A slow transfer that keeps moving is therefore never cut at `stall`.
template <typename T>
QCoro::Task<T> withStallLimit(QCoro::Task<T> task, std::chrono::milliseconds stall,
                              std::chrono::milliseconds cap, std::function<quint64()> progress,
                              std::function<void()> onTimeout = {}) {
    using Clock = std::chrono::steady_clock;
    auto completer = std::make_shared<Completer<T>>();
    auto future = completer->future();
    std::weak_ptr<Completer<T>> weak = completer;
    const std::function<void()> fire = [weak, onTimeout]() {
        if (auto c = weak.lock(); c && c->fail(std::make_exception_ptr(TimeoutError())) && onTimeout)
            onTimeout();
    };
    auto total = std::make_shared<QTimer>();
    total->setSingleShot(true);
    QObject::connect(total.get(), &QTimer::timeout, fire);
    total->start(cap);
    struct Seen {
        quint64 moved;
        Clock::time_point since;
    };
    auto seen = std::make_shared<Seen>(Seen{progress(), Clock::now()});
    auto watch = std::make_shared<QTimer>();
    QObject::connect(watch.get(), &QTimer::timeout, [seen, progress, stall, fire]() {
        const quint64 now = progress();
        if (now != seen->moved)
            *seen = {now, Clock::now()};
        else if (Clock::now() - seen->since >= stall)
            fire();
    });
    watch->start(std::clamp<std::chrono::milliseconds>(stall / 8, std::chrono::milliseconds(10),
                                                       std::chrono::milliseconds(1000)));
    detail::pipe(std::move(task), completer);
    completer.reset();
    co_return co_await future;
}

// Runs a task nobody awaits; its exception goes to `onError`, or to the unhandled-error handler.
void launch(QCoro::Task<void> task, std::function<void(std::exception_ptr)> onError = {});

// Awaits every task (all of them run to the end). Results in the order given; when any failed,
// the first failure in that order is rethrown after all have finished.
template <typename T> QCoro::Task<std::vector<T>> whenAll(std::vector<QCoro::Task<T>> tasks) {
    std::vector<SharedFuture<T>> futures;
    futures.reserve(tasks.size());
    for (auto& t : tasks)
        futures.push_back(share(std::move(t)));
    std::vector<T> results;
    std::exception_ptr first;
    for (auto& f : futures) {
        try {
            results.push_back(co_await f);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
    co_return results;
}
QCoro::Task<void> whenAll(std::vector<QCoro::Task<void>> tasks);

// Calls with the same key run strictly one after another in call order; a failed call never blocks
// or fails the next; calls with different keys interleave freely.
template <typename Key> class SerialQueue {
public:
    template <typename T> QCoro::Task<T> run(Key key, std::function<QCoro::Task<T>()> action) {
        auto done = std::make_shared<Completer<void>>();
        SharedFuture<void> previous = _tails.value(key, SharedFuture<void>::ready());
        _tails.insert(key, done->future());
        // Links only wait for their turn; they never fail, whatever the previous call did.
        struct Release {
            std::shared_ptr<Completer<void>> c;
            ~Release() { c->complete(); }
        } release{done};
        try {
            co_await previous;
        } catch (...) {
        }
        co_return co_await action();
    }

    // Whether a call for `key` is queued or running.
    bool busy(const Key& key) const {
        auto it = _tails.constFind(key);
        return it != _tails.constEnd() && !it->isReady();
    }

private:
    QHash<Key, SharedFuture<void>> _tails;
};

} // namespace vostel::async
