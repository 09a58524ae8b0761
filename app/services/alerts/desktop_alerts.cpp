/*
 * Runs the new-mail checks behind desktop alerts and turns clicks on their notices into account
 * launches. initialize() sets up the notices and then reads the stored setting; setEnabled() and
 * checkNow() do nothing before that. While alerts are on, a timer calls checkNow(), which gives an
 * engine wrapped versions of the store, the notices and the probe factory. Those wrappers, the
 * timer and the click handler share one AlertsState, and raising its run generation overtakes a
 * run without waiting for it. Coroutines copy the members they need into locals, because the
 * scheduler may be gone when they resume.
 */
#include "desktop_alerts.h"

#include "linux_desktop_notices.h"

#include <algorithm>
#include <utility>

namespace vostel::services {

namespace {
// A function-local static is built on first use, so no other static's initialisation can reach it
// too early. Nothing here locks it.
QString& noticeActivationToken() {
    static QString token;
    return token;
}
} // namespace

void noteNoticeActivationToken(QString token) {
    noticeActivationToken() = std::move(token);
}

QString takeNoticeActivationToken() {
    // Leaves an empty string behind, so one click's token is handed out once and a second take
    // gets nothing until another click is noted.
    return std::exchange(noticeActivationToken(), QString());
}

using model::MailAccount;
using model::MailFailure;

// Part of the stored format: "enabled" is kept as "background.windows.v1.enabled". With a
// different prefix the existing records would no longer be found, and a missing enabled record
// reads as off.
const QString DesktopBackgroundMailStore::prefix = QStringLiteral("background.windows.v1.");

QCoro::Task<std::optional<QString>> DesktopBackgroundMailStore::read(QString record) {
    co_return co_await _secrets.read(prefix + record);
}

QCoro::Task<void> DesktopBackgroundMailStore::write(QString record, QString value) {
    co_await _secrets.write(prefix + record, value);
}

QCoro::Task<void> DesktopBackgroundMailStore::remove(QString record) {
    co_await _secrets.remove(prefix + record);
}

namespace detail {

using State = std::shared_ptr<AlertsState>;

// A run is current while the scheduler is open, switched on and has not changed since it started.
bool current(const State& state, std::uint64_t generation) {
    // The flag alone is not enough. If a run starts under generation 4 and alerts are then
    // switched off and on, enabled is true again but the generation is 6, so the old run stays
    // overtaken.
    return !state->closed && state->enabled && state->runGeneration == generation;
}

// The store as one run sees it: nothing to read and nowhere to write once the run is overtaken.
class RunStore : public BackgroundMailStore {
public:
    RunStore(State state, std::uint64_t generation, std::shared_ptr<DesktopBackgroundMailStore> store)
        : _state(std::move(state)), _generation(generation), _store(std::move(store)) {}

    QCoro::Task<std::optional<QString>> read(QString record) override {
        if (!current(_state, _generation))
            co_return std::nullopt;
        std::optional<QString> value = co_await _store->read(record);
        // Asked again because the setting may have changed during the read; a value fetched for an
        // overtaken run is dropped and looks like a missing record.
        if (!current(_state, _generation))
            co_return std::nullopt;
        co_return value;
    }
    QCoro::Task<void> write(QString record, QString value) override {
        // A skipped write ends normally, so the engine gets no sign that the record was not
        // stored. The test comes only before the write: one already handed to the store is not
        // called back.
        if (current(_state, _generation))
            co_await _store->write(record, value);
    }

private:
    State _state;
    std::uint64_t _generation;
    std::shared_ptr<DesktopBackgroundMailStore> _store;
};

// The notices as one run sees them; removing a notice is always allowed.
class RunNotices : public BackgroundNoticeSink {
public:
    RunNotices(State state, std::uint64_t generation, std::shared_ptr<DesktopNotices> notices)
        : _state(std::move(state)), _generation(generation), _notices(std::move(notices)) {}

    QCoro::Task<bool> permitted() override {
        if (!current(_state, _generation))
            co_return false;
        co_return co_await _notices->permitted();
    }
    QCoro::Task<void> show(QString accountId) override {
        // As with writes, an overtaken run's notice is dropped silently, not reported as a
        // failure.
        if (current(_state, _generation))
            co_await _notices->show(accountId);
    }
    QCoro::Task<void> cancel(QString accountId) override { co_await _notices->cancel(accountId); }

private:
    State _state;
    std::uint64_t _generation;
    std::shared_ptr<DesktopNotices> _notices;
};

QCoro::Task<void> closeAndForget(std::shared_ptr<TrackedProbe> self,
                                 std::shared_ptr<BackgroundMailboxProbe> inner,
                                 std::weak_ptr<AlertsState> weakState);

// A probe of a running run, known to the scheduler until it has been closed so that switching off
// or closing can end its connections.
class TrackedProbe : public BackgroundMailboxProbe, public std::enable_shared_from_this<TrackedProbe> {
public:
    TrackedProbe(std::shared_ptr<BackgroundMailboxProbe> inner, std::weak_ptr<AlertsState> state)
        : _inner(std::move(inner)), _state(std::move(state)) {}

    QCoro::Task<BackgroundMailboxSnapshot> check(MailAccount account, QString generation,
                                                 PermissionTest permitted) override {
        // The copy lives in the coroutine frame and keeps the inner probe alive while the check is
        // suspended, even if this wrapper is released meanwhile.
        auto inner = _inner;
        co_return co_await inner->check(account, generation, permitted);
    }
    QCoro::Task<MailboxAdmission> recheck(MailAccount account) override {
        auto inner = _inner;
        co_return co_await inner->recheck(account);
    }
    // The inner close runs once; every call gets its outcome.
    QCoro::Task<void> close() override {
        if (!_closing)
            _closing = async::share(closeAndForget(shared_from_this(), _inner, _state));
        // Waits on a copy, so that the wait does not depend on this object's member once the
        // coroutine is suspended.
        const async::SharedFuture<void> closing = *_closing;
        co_await closing;
    }

private:
    std::shared_ptr<BackgroundMailboxProbe> _inner;
    std::weak_ptr<AlertsState> _state;
    std::optional<async::SharedFuture<void>> _closing;
};

// Holding `self` by value keeps the wrapper alive until the close has ended, even after the erase
// below drops the scheduler's reference to it.
QCoro::Task<void> closeAndForget(std::shared_ptr<TrackedProbe> self,
                                 std::shared_ptr<BackgroundMailboxProbe> inner,
                                 std::weak_ptr<AlertsState> weakState) {
    std::exception_ptr failure;
    try {
        co_await inner->close();
    } catch (...) {
        failure = std::current_exception();
    }
    // Forgetting comes before the rethrow, so a probe whose close failed does not stay in the
    // tracked list. If the state is already gone there is no list to update.
    if (auto state = weakState.lock())
        std::erase(state->tracked, self);
    if (failure)
        std::rethrow_exception(failure);
}

// Starts the action, waits for it at most 3 seconds and ignores how it ends.
QCoro::Task<void> bestEffort(std::shared_ptr<AlertClock> clock, QCoro::Task<void> action) {
    try {
        auto limited = limitOn(std::move(clock), std::move(action), DesktopMailAlerts::bestEffortLimit);
        co_await std::move(limited);
    } catch (...) {
    }
}

// Run failures never reach anyone: they count as nothing probed.
QCoro::Task<int> runChecks(std::shared_ptr<BackgroundMailEngine> engine) {
    // The engine is held by this coroutine's parameter, so it lives until the run ends, even when
    // no caller waits any more.
    try {
        co_return co_await engine->run();
    } catch (...) {
    }
    co_return 0;
}

QCoro::Task<void> discardCount(QCoro::Task<int> task) {
    co_await std::move(task);
}

} // namespace detail

namespace {

// The setting is compared as exact text: only "true" means on, and a missing record or any other
// text counts as off.
const QString enabledRecord = QStringLiteral("enabled");
const QString epochRecord = QStringLiteral("epoch");
const QString trueText = QStringLiteral("true");

// 16 bytes from the system's secure random source as 32 lowercase hexadecimal characters: the
// same form as account ids, so the same maker serves.
QString _nonce() {
    return newAccountId();
}

} // namespace

DesktopMailAlerts::DesktopMailAlerts(SecretStore& secrets, SecureAccountVault& vault)
    : DesktopMailAlerts(secrets, vault, Parts{}) {}

DesktopMailAlerts::DesktopMailAlerts(SecretStore& secrets, SecureAccountVault& vault, Parts parts)
    : _vault(vault), _store(std::make_shared<DesktopBackgroundMailStore>(secrets)),
      _notices(parts.notices ? std::move(parts.notices) : std::make_shared<LinuxDesktopNotices>()),
      _probes(std::move(parts.probes)), _clock(parts.clock ? std::move(parts.clock) : AlertClock::system()),
      _interval(parts.interval), _limits(parts.limits) {
    // The factory and `_sessions` share one BackgroundSessions, so the native probes reuse its
    // sign-ins and this object can end them. When a factory is passed in, `_sessions` stays null
    // and the shutdown steps skip it.
    if (!_probes) {
        auto sessions = std::make_shared<BackgroundSessions>(_vault);
        _sessions = sessions;
        _probes = [sessions]() { return std::make_shared<NativeBackgroundMailboxProbe>(sessions); };
    }
}

DesktopMailAlerts::~DesktopMailAlerts() {
    // Work still under way sees a closed scheduler and never touches this object again.
    _state->closed = true;
    _state->enabled = false;
    ++_state->runGeneration;
    _timer.reset();
    // A destructor cannot wait for sign-outs, so the sessions are ended directly. After close()
    // this is the second shutDown on the same sessions, so shutDown must allow being repeated.
    if (_sessions)
        _sessions->shutDown();
}

QCoro::Task<void> DesktopMailAlerts::initialize(std::function<void(QString accountId)> onLaunch) {
    const auto state = _state;
    if (state->closed)
        co_return;
    // Set before the initialized test, so a later call still replaces the click handler although
    // the setup is not repeated.
    _launch = std::move(onLaunch);
    if (state->initialized)
        co_return;
    // A second call while the first is setting up waits for that one.
    if (!_initializing || _initializing->hasFailed())
        _initializing = async::share(_initialize());
    const async::SharedFuture<void> initializing = *_initializing;
    co_await initializing;
}

QCoro::Task<void> DesktopMailAlerts::_initialize() {
    const auto state = _state;
    const auto notices = _notices;
    const auto clock = _clock;
    bool ready = false;
    try {
        std::weak_ptr<detail::AlertsState> weak = state;
        // The notices may call back after the scheduler is gone. The destructor sets `closed`
        // first, so `this` is used only while the state exists and is not closed.
        auto setUp = notices->initialize([this, weak](QString payload) {
            auto s = weak.lock();
            if (s && !s->closed)
                _launchOpen(payload);
        });
        ready = co_await std::move(setUp);
    } catch (...) {
        ready = false;
    }
    // A setup that threw and one that answered false end in the same failure. `initialized` stays
    // false, which lets a later initialize() try again.
    if (!ready)
        throw MailFailure(AlertTexts::unavailable);
    // close() may have run while the setup was waiting, so the notices that have just been set up
    // are closed here.
    if (state->closed) {
        co_await detail::bestEffort(clock, notices->close());
        co_return;
    }
    state->initialized = true;
    // Noted before the read so that a change during it can be noticed: if this is 0 and
    // setEnabled() raises it to 1 meanwhile, the stored value is ignored.
    const std::uint64_t generation = state->runGeneration;
    const std::optional<QString> stored = co_await _store->read(enabledRecord);
    if (state->closed)
        co_return;
    // An on/off change applied meanwhile is newer than what was read; the notice click that
    // started the program is followed either way.
    if (state->runGeneration == generation) {
        state->enabled = stored == trueText;
        if (state->enabled)
            _start();
    }
    // Has to follow the setting above, because _open() drops a click while `enabled` is false.
    _launchOpen(notices->launchAccount());
}

QCoro::Task<bool> DesktopMailAlerts::readEnabled() {
    const auto state = _state;
    if (state->closed)
        co_return false;
    // Asks the store and not the in-memory flag, so the answer is also right before initialize()
    // and while a change is being applied.
    const std::optional<QString> stored = co_await _store->read(enabledRecord);
    co_return !state->closed && stored == trueText;
}

QCoro::Task<bool> DesktopMailAlerts::setEnabled(bool enabled) {
    // All changes queue under the same 0, so one _apply() ends before the next begins. Interleaved
    // at their waits, two calls could leave the stored setting and the one in memory different.
    auto queued = _settings.run<bool>(0, [this, enabled]() { return _apply(enabled); });
    co_return co_await std::move(queued);
}

QCoro::Task<bool> DesktopMailAlerts::_apply(bool enabled) {
    const auto state = _state;
    const auto store = _store;
    const auto clock = _clock;
    const auto notices = _notices;
    if (state->closed || !state->initialized)
        co_return false;
    // Alerts go off first even when they are being switched on, so the old run is overtaken and
    // checkNow() returns 0 during the waits below. If a store write fails, the failure reaches the
    // caller and alerts stay off in memory.
    state->enabled = false;
    ++state->runGeneration;
    _timer.reset();
    co_await _closeTracked();
    // Written on every change, even to the same setting, and before the enabled record, so a new
    // setting is never stored without a fresh epoch.
    co_await store->write(epochRecord, _nonce());
    if (state->closed)
        co_return false;
    co_await store->write(enabledRecord, enabled ? trueText : QStringLiteral("false"));
    if (state->closed)
        co_return false;
    // Set only after both writes succeeded, and before _start(), which returns without a timer
    // while this is false.
    state->enabled = enabled;
    if (enabled)
        _start();
    else
        co_await detail::bestEffort(clock, notices->cancelAll());
    co_return true;
}

void DesktopMailAlerts::_start() {
    _timer.reset();
    if (_state->closed || !_state->enabled)
        return;
    std::weak_ptr<detail::AlertsState> weak = _state;
    _timer = _clock->start(
        _interval,
        [this, weak]() {
            auto s = weak.lock();
            if (s && !s->closed)
                async::launch(detail::discardCount(checkNow()));
        },
        true);
    // The timer first fires one interval from now, so the first check is started here. A tick that
    // finds this run still in progress joins it through checkNow().
    async::launch(detail::discardCount(checkNow()));
}

QCoro::Task<int> DesktopMailAlerts::checkNow() {
    const auto state = _state;
    if (state->closed || !state->initialized || !state->enabled)
        co_return 0;
    // Only a run that is still current is joined: one overtaken by an on/off change is winding
    // down and would never probe again.
    if (state->running && !state->running->isReady() && state->runningGeneration == state->runGeneration) {
        const async::SharedFuture<int> running = *state->running;
        co_return co_await running;
    }
    const std::uint64_t generation = state->runGeneration;
    auto runStore = std::make_shared<detail::RunStore>(state, generation, _store);
    auto runNotices = std::make_shared<detail::RunNotices>(state, generation, _notices);
    std::weak_ptr<detail::AlertsState> weak = state;
    BackgroundProbeFactory inner = _probes;
    // Each probe is listed as soon as it is made, before the engine can use it, so _closeTracked()
    // and close() can reach it from its first connection on.
    BackgroundProbeFactory tracked = [weak, inner]() -> std::shared_ptr<BackgroundMailboxProbe> {
        auto probe = std::make_shared<detail::TrackedProbe>(inner(), weak);
        if (auto s = weak.lock())
            s->tracked.push_back(probe);
        return probe;
    };
    auto engine =
        std::make_shared<BackgroundMailEngine>(_vault, runStore, runNotices, tracked, _clock, _limits);
    // Copied into the engine when the run starts, so an observer set later is heard from the next
    // run on.
    if (_observer)
        engine->setVisitObserver(_observer);
    // The remembered run counts as in progress only until it is ready, so a finished run is
    // forgotten without further bookkeeping.
    const async::SharedFuture<int> run = async::share(detail::runChecks(engine));
    // This function does not suspend between the test for a running run and this point, so two
    // callers on one thread cannot both start a run. The generation is stored along with it
    // because the test compares the two.
    state->running = run;
    state->runningGeneration = generation;
    co_return co_await run;
}

QCoro::Task<void> DesktopMailAlerts::_closeTracked() {
    const auto state = _state;
    const auto clock = _clock;
    // Iterates over a copy, since each finished close erases its probe from the tracked list.
    // Probes are closed one after another, so the limits add up: two that hang take about 6
    // seconds.
    const auto probes = state->tracked;
    for (const auto& probe : probes)
        co_await detail::bestEffort(clock, probe->close());
}

void DesktopMailAlerts::_launchOpen(std::optional<QString> payload) {
    async::launch(_open(std::move(payload)), [](std::exception_ptr) {});
}

QCoro::Task<void> DesktopMailAlerts::_open(std::optional<QString> payload) {
    const auto state = _state;
    const auto store = _store;
    // The payload comes from outside the program and becomes part of a record name below, so it
    // must have the form of an account id first.
    if (!payload || !_accountId(*payload) || state->closed || !state->enabled)
        co_return;
    const QString id = *payload;
    try {
        // cancelAccount() leaves this mark, so a notice still on the desktop after its account was
        // removed leads nowhere when clicked.
        const std::optional<QString> cancelled = co_await store->read(QStringLiteral("cancelled.") + id);
        if (cancelled == trueText || state->closed)
            co_return;
        const QList<MailAccount> accounts = co_await _vault.loadAccounts();
        // Tested again after the wait: close() clears `_launch`, and alerts may have been switched
        // off while the accounts were loading.
        if (state->closed || !state->enabled)
            co_return;
        const bool listed =
            std::any_of(accounts.begin(), accounts.end(), [&](const MailAccount& a) { return a.id() == id; });
        if (listed && _launch)
            _launch(id);
    } catch (...) {
        // A click that cannot be followed is dropped.
    }
}

QCoro::Task<void> DesktopMailAlerts::cancelAccount(QString accountId) {
    const auto state = _state;
    const auto store = _store;
    const auto clock = _clock;
    const auto notices = _notices;
    if (!_accountId(accountId))
        co_return;
    // The mark goes first: if a removal below fails, clicks for this account are already ignored.
    // The records are handled even when alerts were never initialised; only the notice needs that.
    co_await store->write(QStringLiteral("cancelled.") + accountId, trueText);
    co_await store->remove(QStringLiteral("baseline.") + accountId);
    co_await store->remove(QStringLiteral("blocked.") + accountId);
    if (state->initialized && !state->closed)
        co_await detail::bestEffort(clock, notices->cancel(accountId));
}

QCoro::Task<void> DesktopMailAlerts::close() {
    const auto state = _state;
    const auto clock = _clock;
    const auto notices = _notices;
    const auto sessions = _sessions;
    if (state->closed)
        co_return;
    // Set before the first wait, so that everything resuming from here on sees a closed scheduler.
    // A second close() returns at once, even while the first is still working.
    state->closed = true;
    state->enabled = false;
    ++state->runGeneration;
    _timer.reset();
    // Releases whatever the handler captured, and leaves a click that is still being followed
    // nothing to call.
    _launch = {};
    const auto probes = state->tracked;
    for (const auto& probe : probes)
        co_await detail::bestEffort(clock, probe->close());
    // The background sessions end with the program; what the sign-outs leave undone is closed.
    if (sessions) {
        // Comes after the probes, which work under these sessions. Sign-outs get 3 seconds in all,
        // and shutDown then ends the rest without waiting.
        co_await detail::bestEffort(clock, BackgroundSessions::close(sessions));
        sessions->shutDown();
    }
    co_await detail::bestEffort(clock, notices->close());
}

} // namespace vostel::services
