// The alert scheduler of the running application: while alerts are on it starts a check run at
// once and then every interval, never two at a time, and shows one desktop notice per account with
// new unseen mail. Switching off, removing an account or closing stops every run in progress and
// its mailbox connections within a few seconds. Its records live in the secret store under
// "background.windows.v1.".
#pragma once

#include "background_mail.h"
#include "mail_alerts.h"

#include "app/async/shared_future.h"
#include "app/async/tasks.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/secret_store/secret_store.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vostel::services {

// The activation token the notification service handed with the latest click on one of our
// notices (empty when none): the screen that answers the click raises the window with it, so the
// desktop lets the window take the focus. Read once; GUI thread only.
void noteNoticeActivationToken(QString token);
QString takeNoticeActivationToken();

// What the scheduler needs of a desktop's notices beyond showing and removing them.
class DesktopNotices : public BackgroundNoticeSink {
public:
    // Called with a clicked notice's payload (the account id).
    using ResponseCallback = std::function<void(QString payload)>;

    // True when notices can be shown from now on.
    virtual QCoro::Task<bool> initialize(ResponseCallback onResponse) = 0;
    virtual QCoro::Task<void> cancelAll() = 0;
    // The payload of the notice whose click started this program, when one did.
    virtual std::optional<QString> launchAccount() = 0;
    virtual QCoro::Task<void> close() = 0;
};

// The scheduler's records in the secret store, each under "background.windows.v1." + its name.
class DesktopBackgroundMailStore : public BackgroundMailStore {
public:
    static const QString prefix;

    explicit DesktopBackgroundMailStore(SecretStore& secrets) : _secrets(secrets) {}

    QCoro::Task<std::optional<QString>> read(QString record) override;
    QCoro::Task<void> write(QString record, QString value) override;
    QCoro::Task<void> remove(QString record);

private:
    SecretStore& _secrets;
};

namespace detail {
class TrackedProbe;

// What the scheduler shares with its runs and probes, so work that outlives a call (or the
// scheduler) can still tell whether it is current.
struct AlertsState {
    bool initialized = false;
    bool enabled = false;
    bool closed = false;
    std::uint64_t runGeneration = 0;
    std::vector<std::shared_ptr<TrackedProbe>> tracked;
    std::optional<async::SharedFuture<int>> running;
    std::uint64_t runningGeneration = 0; // the run generation `running` started under
};
} // namespace detail

class DesktopMailAlerts {
public:
    static constexpr std::chrono::milliseconds defaultInterval{std::chrono::seconds(60)};
    static constexpr std::chrono::milliseconds bestEffortLimit{std::chrono::seconds(3)};

    struct Parts {
        std::shared_ptr<DesktopNotices> notices{};
        BackgroundProbeFactory probes{};
        std::shared_ptr<AlertClock> clock{};
        std::chrono::milliseconds interval = defaultInterval;
        BackgroundRunLimits limits{};
    };

    // The application's scheduler: Linux desktop notices, native probes, the system clock.
    DesktopMailAlerts(SecretStore& secrets, SecureAccountVault& vault);
    // Parts left empty get the application's choice.
    DesktopMailAlerts(SecretStore& secrets, SecureAccountVault& vault, Parts parts);
    ~DesktopMailAlerts();
    DesktopMailAlerts(const DesktopMailAlerts&) = delete;
    DesktopMailAlerts& operator=(const DesktopMailAlerts&) = delete;

    // Sets up notices (fails with "Mail alerts are unavailable on this device." when they cannot
    // be) and applies the stored setting. `onLaunch` gets the account of a clicked notice.
    QCoro::Task<void> initialize(std::function<void(QString accountId)> onLaunch);
    QCoro::Task<bool> readEnabled();
    // True when applied; false when closed or not initialised. Changes apply in call order.
    QCoro::Task<bool> setEnabled(bool enabled);
    // Accounts probed by the run (the running one when there is one); 0 when nothing ran.
    QCoro::Task<int> checkNow();
    // True while a check run is in progress (its probes, notices and records not yet done).
    bool checking() const { return _state->running && !_state->running->isReady(); }
    // Clears the records of a removed account and its notice; store failures reach the caller.
    QCoro::Task<void> cancelAccount(QString accountId);
    QCoro::Task<void> close();

    // The engine of each run reports its visits here (the application writes no log).
    void setVisitObserver(BackgroundMailEngine::VisitObserver observer) { _observer = std::move(observer); }

private:
    QCoro::Task<void> _initialize();
    QCoro::Task<bool> _apply(bool enabled);
    QCoro::Task<void> _open(std::optional<QString> payload);
    QCoro::Task<void> _closeTracked();
    void _start();
    void _launchOpen(std::optional<QString> payload);

    SecureAccountVault& _vault;
    std::shared_ptr<DesktopBackgroundMailStore> _store;
    std::shared_ptr<DesktopNotices> _notices;
    BackgroundProbeFactory _probes;
    // The webmail sessions the application's own probes share; none with probes given.
    std::shared_ptr<BackgroundSessions> _sessions;
    std::shared_ptr<AlertClock> _clock;
    std::chrono::milliseconds _interval;
    BackgroundRunLimits _limits;
    std::shared_ptr<detail::AlertsState> _state = std::make_shared<detail::AlertsState>();
    std::unique_ptr<AlertTimer> _timer;
    async::SerialQueue<int> _settings;
    std::optional<async::SharedFuture<void>> _initializing;
    std::function<void(QString)> _launch;
    BackgroundMailEngine::VisitObserver _observer;
};

} // namespace vostel::services
