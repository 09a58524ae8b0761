// New-mail alerts, the shared part: what a background check sees of its store, its notice sink and
// its mailbox probe; the per-account baseline and the probe's snapshot; the two id helpers; and the
// clock every alert timer and time limit runs on, so tests can drive time themselves.
#pragma once

#include "app/model/mail_models.h"
#include "app/services/admission/admission_service.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vostel::services {

// ---- Time --------------------------------------------------------------------------------------

// A running timer; destroying it stops it.
class AlertTimer {
public:
    virtual ~AlertTimer() = default;
};

class AlertClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~AlertClock() = default;

    virtual TimePoint now() const = 0;
    // Calls `fire` after `delay` (and then every `delay` when `periodic`) until the timer is gone.
    virtual std::unique_ptr<AlertTimer> start(std::chrono::milliseconds delay, std::function<void()> fire,
                                              bool periodic) = 0;

    // Steady time and Qt timers.
    static std::shared_ptr<AlertClock> system();
};

// Raised when a limit set with `limitOn` passes.
class AlertTimeLimit : public std::runtime_error {
public:
    AlertTimeLimit() : std::runtime_error("The time limit passed") {}
};

// Waits for `task` at most `limit` on `clock`: then fails with AlertTimeLimit, calling `onLimit`
// first. The abandoned task runs on and its result is dropped.
QCoro::Task<void> limitOn(std::shared_ptr<AlertClock> clock, QCoro::Task<void> task,
                          std::chrono::milliseconds limit, std::function<void()> onLimit = {});

// ---- Ids ---------------------------------------------------------------------------------------

// 32 lowercase hexadecimal characters (account ids and the alert epoch).
bool _accountId(const QString& text);
// The notice id of an account: its first 8 hex digits with the top bit of the 32 cleared, so one
// account's notices always replace each other. Only meaningful for ids that pass `_accountId`.
std::int32_t _notificationId(const QString& accountId);

// ---- Records -----------------------------------------------------------------------------------

// What the last check of an account saw of its INBOX.
class BackgroundBaseline {
public:
    BackgroundBaseline(QString generation, std::int64_t uidValidity, std::int64_t highUid)
        : _generation(std::move(generation)), _uidValidity(uidValidity), _highUid(highUid) {}

    const QString& generation() const { return _generation; }
    std::int64_t uidValidity() const { return _uidValidity; }
    std::int64_t highUid() const { return _highUid; }

    // {"generation","uid_validity","high_uid"}, compact.
    QString toJson() const;
    // None for anything but a well-formed record of at most 512 characters; never throws.
    static std::optional<BackgroundBaseline> parse(const std::optional<QString>& text);

    friend bool operator==(const BackgroundBaseline&, const BackgroundBaseline&) = default;

private:
    QString _generation;
    std::int64_t _uidValidity;
    std::int64_t _highUid;
};

// What a probe saw: the admission generation, the INBOX's UIDVALIDITY and highest UID, and up to
// 30 unseen, undeleted UIDs. The constructor enforces that and throws StaleMailbox otherwise.
class BackgroundMailboxSnapshot {
public:
    static constexpr int maxUnseen = 30;

    BackgroundMailboxSnapshot(QString generation, std::int64_t uidValidity, std::int64_t highUid,
                              QList<std::int64_t> unseenUids);

    const QString& generation() const { return _generation; }
    std::int64_t uidValidity() const { return _uidValidity; }
    std::int64_t highUid() const { return _highUid; }
    const QList<std::int64_t>& unseenUids() const { return _unseenUids; }

private:
    QString _generation;
    std::int64_t _uidValidity;
    std::int64_t _highUid;
    QList<std::int64_t> _unseenUids;
};

// ---- Interfaces --------------------------------------------------------------------------------

// The alert records, by relative name ("enabled", "baseline." + id, ...).
class BackgroundMailStore {
public:
    virtual ~BackgroundMailStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString record) = 0;
    virtual QCoro::Task<void> write(QString record, QString value) = 0;
};

// Where new-mail notices go. Notices never carry message contents.
class BackgroundNoticeSink {
public:
    virtual ~BackgroundNoticeSink() = default;
    virtual QCoro::Task<bool> permitted() = 0;
    virtual QCoro::Task<void> show(QString accountId) = 0;
    virtual QCoro::Task<void> cancel(QString accountId) = 0;
};

// Asked before every step of a check; false stops it.
using PermissionTest = std::function<QCoro::Task<bool>()>;

// One account visit's look at an INBOX, over connections of its own.
class BackgroundMailboxProbe {
public:
    virtual ~BackgroundMailboxProbe() = default;
    virtual QCoro::Task<BackgroundMailboxSnapshot> check(model::MailAccount account, QString generation,
                                                         PermissionTest permitted) = 0;
    virtual QCoro::Task<MailboxAdmission> recheck(model::MailAccount account) = 0;
    // Ends everything the probe opened; harmless to call again.
    virtual QCoro::Task<void> close() = 0;
};

using BackgroundProbeFactory = std::function<std::shared_ptr<BackgroundMailboxProbe>()>;

// Texts of the alert failures, exactly as carried.
struct AlertTexts {
    static const QString paused;      // "Background mail checks are paused. Sign in to this mailbox again."
    static const QString stopped;     // "Background check stopped."
    static const QString ended;       // "Background account check ended."
    static const QString unavailable; // "Mail alerts are unavailable on this device."
    static const QString noticeTitle; // "Vostel Mail"
    static const QString noticeText;  // "New mail is available. Open Vostel Mail to check it."
};

} // namespace vostel::services
