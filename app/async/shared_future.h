// A completer and the shared future it completes. Any number of coroutines may await the future,
// before or after completion; each gets the value (a copy) or the exception. Waiters resume on a
// later turn of the event loop, never inside complete(), so completing never re-enters callers.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vostel::async {

struct Unit {};

// Raised to waiters when the last completer goes away without completing.
class BrokenPromise : public std::runtime_error {
public:
    BrokenPromise() : std::runtime_error("The awaited work ended without a result") {}
};

namespace detail {

template <typename T> using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

inline void resumeLater(std::coroutine_handle<> h) {
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [h]() { h.resume(); }, Qt::QueuedConnection);
    else
        h.resume();
}

template <typename T> struct FutureState {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;

    bool settle() {
        if (done)
            return false;
        done = true;
        auto waiting = std::move(waiters);
        waiters.clear();
        for (auto h : waiting)
            resumeLater(h);
        return true;
    }
};

} // namespace detail

template <typename T> class SharedFuture {
public:
    SharedFuture() = default;
    explicit SharedFuture(std::shared_ptr<detail::FutureState<T>> s) : _s(std::move(s)) {}

    bool isValid() const { return static_cast<bool>(_s); }
    bool isReady() const { return _s && _s->done; }
    bool hasFailed() const { return _s && _s->done && _s->error; }

    // A future that is already complete.
    static SharedFuture ready(detail::Stored<T> v = {}) {
        auto s = std::make_shared<detail::FutureState<T>>();
        s->value = std::move(v);
        s->done = true;
        return SharedFuture(std::move(s));
    }

    // The result of a ready future (rethrows its exception). For code outside coroutines.
    T get() const { return Awaiter{_s}.await_resume(); }

    struct Awaiter {
        std::shared_ptr<detail::FutureState<T>> s;
        bool await_ready() const noexcept { return s->done; }
        void await_suspend(std::coroutine_handle<> h) { s->waiters.push_back(h); }
        T await_resume() const {
            if (s->error)
                std::rethrow_exception(s->error);
            if constexpr (!std::is_void_v<T>)
                return *s->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{_s}; }

private:
    std::shared_ptr<detail::FutureState<T>> _s;
};

template <typename T> class Completer {
public:
    Completer() : _s(std::make_shared<detail::FutureState<T>>()) {}
    Completer(const Completer&) = delete;
    Completer& operator=(const Completer&) = delete;
    Completer(Completer&& o) noexcept : _s(std::move(o._s)) {}
    ~Completer() {
        if (_s && !_s->done)
            fail(std::make_exception_ptr(BrokenPromise()));
    }

    SharedFuture<T> future() const { return SharedFuture<T>(_s); }
    bool isCompleted() const { return _s->done; }

    // Each returns false when the future was already complete (the later result is dropped).
    template <typename U = T>
    requires(!std::is_void_v<U>) bool complete(U value) {
        if (_s->done)
            return false;
        _s->value = std::move(value);
        return _s->settle();
    }
    template <typename U = T>
    requires std::is_void_v<U>
    bool complete() {
        if (_s->done)
            return false;
        _s->value = Unit{};
        return _s->settle();
    }
    bool fail(std::exception_ptr e) {
        if (_s->done)
            return false;
        _s->error = std::move(e);
        return _s->settle();
    }

private:
    std::shared_ptr<detail::FutureState<T>> _s;
};

} // namespace vostel::async
