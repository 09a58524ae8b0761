// Test doubles for the alert tests: a clock whose time only moves when told, a map store, a
// recording notice sink, scripted probes, and a way to make grants.
#pragma once

#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/admission_service.h"
#include "app/services/alerts/mail_alerts.h"
#include "support/async_test.h"

#include <QCoreApplication>
#include <QMap>
#include <QSet>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vostel::test {

// Time stands still until advance(); timers fire in due order and queued work runs after each.
class FakeClock : public services::AlertClock {
public:
    struct Entry {
        TimePoint due;
        std::chrono::milliseconds period;
        bool periodic;
        std::function<void()> fire;
        bool alive = true;
    };

    TimePoint now() const override { return _now; }

    std::unique_ptr<services::AlertTimer> start(std::chrono::milliseconds delay, std::function<void()> fire,
                                                bool periodic) override {
        auto e = std::make_shared<Entry>(Entry{_now + delay, delay, periodic, std::move(fire)});
        _entries.push_back(e);
        return std::make_unique<Handle>(e);
    }

    // When set, time moves only once this holds (checked before the first step and after every
    // timer that fires): work on real connections or buses finishes in its own time, and moving the
    // clock under it would run its time limits out early.
    std::function<bool()> quiet;

    // Moves time forward, firing every timer that falls due on the way.
    void advance(std::chrono::milliseconds by) {
        const TimePoint target = _now + by;
        settle();
        waitUntilQuiet();
        for (;;) {
            std::shared_ptr<Entry> next;
            for (const auto& e : _entries)
                if (e->alive && e->due <= target && (!next || e->due < next->due))
                    next = e;
            if (!next)
                break;
            _now = std::max(_now, next->due);
            if (next->periodic)
                next->due += std::max(next->period, std::chrono::milliseconds(1));
            else
                next->alive = false;
            auto fire = next->fire;
            if (fire)
                fire();
            settle();
            waitUntilQuiet();
        }
        _now = target;
        std::erase_if(_entries, [](const auto& e) { return !e->alive; });
        settle();
        waitUntilQuiet();
    }

    // Waits (on the event loop) for `quiet`; a step that never ends fails the test.
    void waitUntilQuiet() {
        if (quiet && !spinUntil(quiet, 60000))
            throw std::runtime_error("the fake clock's previous step did not finish in time");
    }

    int liveTimers() const {
        return static_cast<int>(
            std::count_if(_entries.begin(), _entries.end(), [](const auto& e) { return e->alive; }));
    }
    int livePeriodicTimers() const {
        return static_cast<int>(std::count_if(_entries.begin(), _entries.end(),
                                              [](const auto& e) { return e->alive && e->periodic; }));
    }

    // Lets every queued coroutine step run. Enough for work that only waits on other fakes (all
    // of it on this thread); work on a real bus or socket needs `quiet`.
    static void settle() {
        for (int i = 0; i < 40; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

private:
    struct Handle : services::AlertTimer {
        explicit Handle(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
        // Dropping the callback too keeps what it holds from outliving the timer.
        ~Handle() override {
            entry->alive = false;
            entry->fire = nullptr;
        }
        std::shared_ptr<Entry> entry;
    };

    TimePoint _now{std::chrono::hours(1000)};
    std::vector<std::shared_ptr<Entry>> _entries;
};

// Records in a map; chosen records can be made to fail.
class MapMailStore : public services::BackgroundMailStore {
public:
    QMap<QString, QString> values;
    QSet<QString> failingReads;
    QSet<QString> failingWrites;
    QStringList writes; // record names, in order

    QCoro::Task<std::optional<QString>> read(QString record) override {
        if (failingReads.contains(record))
            throw services::SecretStoreFailure();
        if (!values.contains(record))
            co_return std::nullopt;
        co_return values.value(record);
    }
    QCoro::Task<void> write(QString record, QString value) override {
        if (failingWrites.contains(record))
            throw services::SecretStoreFailure();
        writes.append(record);
        values.insert(record, value);
        co_return;
    }
};

class RecordingNotices : public services::BackgroundNoticeSink {
public:
    bool allowed = true;
    QStringList events; // "show <id>", "cancel <id>"
    std::function<void(const QString&)> onShow;

    QCoro::Task<bool> permitted() override { co_return allowed; }
    QCoro::Task<void> show(QString accountId) override {
        events.append("show " + accountId);
        if (onShow)
            onShow(accountId);
        co_return;
    }
    QCoro::Task<void> cancel(QString accountId) override {
        events.append("cancel " + accountId);
        co_return;
    }
};

// Grants are made only by admission services; tests borrow that right.
struct GrantMaker : services::AdmissionService {
    static services::MailboxAdmission
    make(const QString& mailbox, const QString& generation,
         QDateTime expires = QDateTime::currentDateTimeUtc().addSecs(3600)) {
        return makeAdmission(mailbox, generation, expires);
    }
};

// What a scripted probe does for one account.
struct ProbeScript {
    std::int64_t uidValidity = 7;
    std::int64_t highUid = 10;
    QList<std::int64_t> unseen{};
    std::optional<QString> snapshotGeneration{};  // default: the one asked for
    std::optional<QString> admissionGeneration{}; // default: the one asked for
    std::exception_ptr failure{};                 // check fails with this
    bool hang = false;                            // check waits until the probe is closed
    bool closeHangs = false;                      // close ends the check but itself never returns
    std::function<void()> duringCheck{};          // runs inside check, before it answers
};

// Makes probes that follow per-account scripts and logs what was asked of them.
class ScriptedProbes {
public:
    QMap<QString, ProbeScript> scripts; // by account id
    QStringList log;                    // "check <id>", "recheck <id>", "close <id>", "made"
    int made = 0;
    int open = 0; // probes made and not yet closed
    // Hanging closes wait here; held by each waiting close so it outlives this object.
    std::shared_ptr<async::Completer<void>> closeGate = std::make_shared<async::Completer<void>>();

    services::BackgroundProbeFactory factory() {
        return [this]() {
            ++made;
            ++open;
            log.append("made");
            return std::make_shared<Probe>(this);
        };
    }

private:
    class Probe : public services::BackgroundMailboxProbe {
    public:
        explicit Probe(ScriptedProbes* owner) : _owner(owner) {}

        QCoro::Task<services::BackgroundMailboxSnapshot> check(model::MailAccount account, QString generation,
                                                               services::PermissionTest permitted) override {
            _owner->log.append("check " + account.id());
            _account = account;
            _generation = generation;
            const ProbeScript script = _owner->scripts.value(account.id());
            const bool allowed = co_await permitted();
            if (!allowed)
                throw model::MailFailure(services::AlertTexts::stopped);
            if (script.duringCheck)
                script.duringCheck();
            if (script.hang) {
                co_await _closed.future();
                throw model::MailFailure(services::AlertTexts::stopped);
            }
            if (script.failure)
                std::rethrow_exception(script.failure);
            co_return services::BackgroundMailboxSnapshot(script.snapshotGeneration.value_or(generation),
                                                          script.uidValidity, script.highUid, script.unseen);
        }

        QCoro::Task<services::MailboxAdmission> recheck(model::MailAccount account) override {
            _owner->log.append("recheck " + account.id());
            const ProbeScript script = _owner->scripts.value(account.id());
            co_return GrantMaker::make(account.email(), script.admissionGeneration.value_or(_generation));
        }

        QCoro::Task<void> close() override {
            _owner->log.append("close " + _account.id());
            if (!_closed.isCompleted()) {
                --_owner->open;
                _closed.complete();
            }
            if (_owner->scripts.value(_account.id()).closeHangs) {
                const auto gate = _owner->closeGate;
                co_await gate->future();
            }
        }

    private:
        ScriptedProbes* _owner;
        model::MailAccount _account;
        QString _generation;
        async::Completer<void> _closed;
    };
};

inline QString hex(char c, int n) {
    return QString(n, QChar(c));
}

// The persisted sign-in state the admission service writes, in the fields the checks read.
inline QString signInState(const QString& email, const QString& generation, const QString& revision,
                           int schema = 1) {
    nlohmann::ordered_json j;
    j["schema"] = schema;
    j["email"] = email.toStdString();
    j["generation"] = generation.toStdString();
    j["login_revision"] = revision.toStdString();
    j["csrf"] = nullptr;
    j["cookies"] = nlohmann::ordered_json::array();
    return QString::fromStdString(j.dump());
}

} // namespace vostel::test
