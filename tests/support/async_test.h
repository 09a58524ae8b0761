// Test helpers for coroutine code: run a task to its end on the event loop, let queued work run.
#pragma once

#include "app/async/tasks.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace vostel::test {

// Runs the event loop for up to `ms` milliseconds without spinning the CPU.
inline void pump(int ms = 5) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the task to completion on the event loop (tests only: a nested loop is fine here, never in
// the app) and gives its value or rethrows its exception. Fails loudly after `timeoutMs`.
template <typename T> T run(QCoro::Task<T> task, int timeoutMs = 60000) {
    auto future = async::share(std::move(task));
    QElapsedTimer t;
    t.start();
    while (!future.isReady()) {
        if (t.elapsed() > timeoutMs)
            throw std::runtime_error("test task did not finish in time");
        pump(2);
    }
    return future.get();
}

// Processes queued events until `done` holds or `timeoutMs` passes; returns `done()`.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        pump(2);
    }
    return true;
}

// Lets every already-queued event run (a few turns).
inline void drain(int turns = 5) {
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace vostel::test
