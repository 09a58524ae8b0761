/*
 * Runs coroutines whose results nobody collects and gathers the outcome of several void ones.
 * launch wraps its task in guarded, which catches whatever the task throws and hands it to the
 * caller's callback, or to reportUnhandled when there is none. The process-wide handler sits in
 * handlerSlot and is looked up at each report.
 */
#include "tasks.h"

#include <cstdio>
#include <typeinfo>

namespace vostel::async {

namespace {
UnhandledErrorHandler& handlerSlot() {
    static UnhandledErrorHandler handler;
    return handler;
}

QCoro::Task<void> guarded(QCoro::Task<void> task, std::function<void(std::exception_ptr)> onError) {
    try {
        co_await std::move(task);
    } catch (...) {
        auto error = std::current_exception();
        if (onError) {
            try {
                onError(error);
            } catch (...) {
                // Nobody awaits this coroutine, so the callback's own exception is reported as
                // well.
                reportUnhandled(std::current_exception());
            }
        } else {
            reportUnhandled(error);
        }
    }
}
} // namespace

void setUnhandledErrorHandler(UnhandledErrorHandler handler) {
    handlerSlot() = std::move(handler);
}

void reportUnhandled(std::exception_ptr error) {
    if (handlerSlot()) {
        handlerSlot()(error);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vostel: unhandled failure in background work (%s)\n", typeid(e).name());
    } catch (...) {
        std::fprintf(stderr, "vostel: unhandled failure in background work\n");
    }
}

void launch(QCoro::Task<void> task, std::function<void(std::exception_ptr)> onError) {
    // A QCoro task starts at once and runs on after its Task object is dropped.
    guarded(std::move(task), std::move(onError));
}

QCoro::Task<void> whenAll(std::vector<QCoro::Task<void>> tasks) {
    std::vector<SharedFuture<void>> futures;
    futures.reserve(tasks.size());
    // share starts each task, so all are under way before the first wait.
    for (auto& t : tasks)
        futures.push_back(share(std::move(t)));
    std::exception_ptr first;
    for (auto& f : futures) {
        try {
            co_await f;
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

} // namespace vostel::async
