/*
 * Holds the shared building blocks of new-mail checks: a clock backed by Qt timers, a time limit
 * for tasks, the conversion of account ids to notice ids, and the checks on stored and probed
 * mailbox state. Both kinds of state follow the same hex and range rules but fail differently:
 * parse turns a bad record into none, while the snapshot constructor throws StaleMailbox. limitOn
 * takes its timer from the clock passed to it, so a substitute clock controls when the limit
 * falls.
 */
#include "mail_alerts.h"

#include "app/async/tasks.h"

#include <QSet>
#include <QTimer>

#include <limits>

#include <nlohmann/json.hpp>

namespace vostel::services {

using model::StaleMailbox;

const QString AlertTexts::paused =
    QStringLiteral("Background mail checks are paused. Sign in to this mailbox again.");
const QString AlertTexts::stopped = QStringLiteral("Background check stopped.");
const QString AlertTexts::ended = QStringLiteral("Background account check ended.");
const QString AlertTexts::unavailable = QStringLiteral("Mail alerts are unavailable on this device.");
const QString AlertTexts::noticeTitle = QStringLiteral("Vostel Mail");
const QString AlertTexts::noticeText = QStringLiteral("New mail is available. Open Vostel Mail to check it.");

namespace {

// The QTimer is a member, so destroying this object stops it and drops the connected callback. It
// needs an event loop running in the thread that created it.
class QtAlertTimer : public AlertTimer {
public:
    QtAlertTimer(std::chrono::milliseconds delay, std::function<void()> fire, bool periodic) {
        _timer.setSingleShot(!periodic);
        // Coarse timers may be off by about 5 percent, so a 60 s delay can fire up to 3 s early or
        // late.
        _timer.setTimerType(Qt::CoarseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [fire = std::move(fire)]() { fire(); });
        _timer.start(delay);
    }

private:
    QTimer _timer;
};

class SystemAlertClock : public AlertClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<AlertTimer> start(std::chrono::milliseconds delay, std::function<void()> fire,
                                      bool periodic) override {
        return std::make_unique<QtAlertTimer>(delay, std::move(fire), periodic);
    }
};

// Upper-case digits fail too, so an id has one spelling and can be compared as plain text.
bool lowerHex(const QString& text, qsizetype length) {
    if (text.size() != length)
        return false;
    for (QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

// A JSON integer that fits a signed 64-bit number (a number with a fraction never does).
std::optional<std::int64_t> int64Of(const nlohmann::ordered_json& value) {
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values. 9223372036854775808 is one above the signed maximum and is refused here; the cast
    // would otherwise turn it negative.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

} // namespace

std::shared_ptr<AlertClock> AlertClock::system() {
    static const std::shared_ptr<AlertClock> clock = std::make_shared<SystemAlertClock>();
    return clock;
}

// The task and the timer race for one completer, and the await sees whichever settles it first.
// The timer lives in this coroutine's frame, so it stops once the wait is over and the frame is
// left.
QCoro::Task<void> limitOn(std::shared_ptr<AlertClock> clock, QCoro::Task<void> task,
                          std::chrono::milliseconds limit, std::function<void()> onLimit) {
    auto completer = std::make_shared<async::Completer<void>>();
    auto future = completer->future();
    std::weak_ptr<async::Completer<void>> weak = completer;
    auto timer = clock->start(
        limit,
        [weak, onLimit = std::move(onLimit)]() {
            // The weak pointer keeps the timer from prolonging the completer's life, and the
            // completed test covers a task that finished just before the timer fired.
            auto c = weak.lock();
            if (!c || c->isCompleted())
                return;
            if (onLimit)
                onLimit();
            c->fail(std::make_exception_ptr(AlertTimeLimit()));
        },
        false);
    async::detail::pipe(std::move(task), completer);
    completer.reset();
    co_await future;
}

bool _accountId(const QString& text) {
    return lowerHex(text, 32);
}

// A leading ffffffff becomes 2147483647, so the result is never negative and converts to an
// unsigned id unchanged. Text whose first eight characters do not parse as hex gives 0.
std::int32_t _notificationId(const QString& accountId) {
    bool ok = false;
    const quint32 value = accountId.left(8).toUInt(&ok, 16);
    return ok ? static_cast<std::int32_t>(value & 0x7fffffffu) : 0;
}

QString BackgroundBaseline::toJson() const {
    // ordered_json keeps the keys in the order they are added, so equal baselines give equal text.
    nlohmann::ordered_json json;
    json["generation"] = _generation.toStdString();
    json["uid_validity"] = _uidValidity;
    json["high_uid"] = _highUid;
    return QString::fromStdString(json.dump());
}

std::optional<BackgroundBaseline> BackgroundBaseline::parse(const std::optional<QString>& text) {
    // The size limit comes before any parsing. The longest valid record toJson writes is 147
    // characters, with two 19-digit numbers.
    if (!text || text->size() > 512)
        return std::nullopt;
    // With false as the last argument, a syntax error yields a discarded value instead of an
    // exception.
    const auto json = nlohmann::ordered_json::parse(text->toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    const auto generation = json.find("generation");
    const auto uidValidity = json.find("uid_validity");
    const auto highUid = json.find("high_uid");
    if (generation == json.end() || uidValidity == json.end() || highUid == json.end() ||
        !generation->is_string())
        return std::nullopt;
    const QString gen = QString::fromStdString(generation->get<std::string>());
    const auto validity = int64Of(*uidValidity);
    const auto high = int64Of(*highUid);
    // high_uid may be 0, as for an empty mailbox, but uid_validity must be at least 1.
    if (!lowerHex(gen, 64) || !validity || *validity <= 0 || !high || *high < 0)
        return std::nullopt;
    return BackgroundBaseline(gen, *validity, *high);
}

BackgroundMailboxSnapshot::BackgroundMailboxSnapshot(QString generation, std::int64_t uidValidity,
                                                     std::int64_t highUid, QList<std::int64_t> unseenUids)
    : _generation(std::move(generation)), _uidValidity(uidValidity), _highUid(highUid),
      _unseenUids(std::move(unseenUids)) {
    // Checks the members, since the parameters they came from have already been moved from.
    if (!lowerHex(_generation, 64) || _uidValidity <= 0 || _highUid < 0 || _unseenUids.size() > maxUnseen)
        throw StaleMailbox();
    QSet<std::int64_t> seen;
    for (std::int64_t uid : _unseenUids) {
        // With a highest UID of 120, 118 and 120 pass, while 0, 121 or a second 118 throws. A
        // highest UID of 0 leaves room for an empty list alone.
        if (uid < 1 || uid > _highUid || seen.contains(uid))
            throw StaleMailbox();
        seen.insert(uid);
    }
}

} // namespace vostel::services
