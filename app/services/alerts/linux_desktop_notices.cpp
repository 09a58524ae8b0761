/*
 * Talks to the desktop's notification service over D-Bus to show, replace and withdraw one notice
 * per account, and passes clicks back to a callback. initialize must succeed first: until then,
 * and after close, show and the cancels return without doing anything. show records the id the
 * service answers with in _ids, and the signal slots search the same map to tell which account a
 * click or a closed notice belongs to. Because the object can be destroyed while a call is
 * awaited, the coroutines that use members after a wait check a QPointer first.
 */
#include "linux_desktop_notices.h"

#include <QCoroDBusPendingCall>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>
#include <QVariantMap>

namespace vostel::services {

const QString LinuxDesktopNotices::service = QStringLiteral("org.freedesktop.Notifications");
const QString LinuxDesktopNotices::path = QStringLiteral("/org/freedesktop/Notifications");
const QString LinuxDesktopNotices::interface = QStringLiteral("org.freedesktop.Notifications");
const QString LinuxDesktopNotices::appName = QStringLiteral("Vostel Mail");
const QString LinuxDesktopNotices::desktopEntry = QStringLiteral("vostel-mail");

namespace {

// In the notification specification this key stands for a click on the notice itself, not on one
// of its buttons.
const QString defaultAction = QStringLiteral("default");

QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(LinuxDesktopNotices::service, LinuxDesktopNotices::path,
                                          LinuxDesktopNotices::interface, method);
}

} // namespace

LinuxDesktopNotices::LinuxDesktopNotices(QDBusConnection bus) : _bus(std::move(bus)) {}

LinuxDesktopNotices::~LinuxDesktopNotices() {
    _watch(false);
}

// Does nothing when the wanted state is already in place or the bus is down, so the destructor can
// call it after close. QDBusConnection takes its slots as SLOT strings, matched by name and
// parameter types at run time: renaming a slot or changing its parameters still compiles but loses
// the signal, and each disconnect must repeat the arguments of its connect.
void LinuxDesktopNotices::_watch(bool on) {
    if (on == _watching || !_bus.isConnected())
        return;
    if (on) {
        _watching = _bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                                 SLOT(_actionInvoked(uint, QString)));
        _bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                     SLOT(_notificationClosed(uint, uint)));
        _bus.connect(service, path, interface, QStringLiteral("ActivationToken"), this,
                     SLOT(_activationToken(uint, QString)));
    } else {
        _bus.disconnect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                        SLOT(_actionInvoked(uint, QString)));
        _bus.disconnect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                        SLOT(_notificationClosed(uint, uint)));
        _bus.disconnect(service, path, interface, QStringLiteral("ActivationToken"), this,
                        SLOT(_activationToken(uint, QString)));
        _watching = false;
    }
}

QCoro::Task<bool> LinuxDesktopNotices::initialize(ResponseCallback onResponse) {
    // A repeated call swaps the callback and asks the service nothing.
    if (_ready) {
        _onResponse = std::move(onResponse);
        co_return true;
    }
    if (!_bus.isConnected())
        co_return false;
    QPointer<LinuxDesktopNotices> self(this);
    // Listen before asking, so no click between the answer and the subscription is lost.
    _watch(true);
    const QDBusPendingCall pending =
        _bus.asyncCall(call(QStringLiteral("GetServerInformation")), callTimeoutMs);
    const QDBusMessage reply = co_await pending;
    if (!self)
        co_return false;
    // The service answers with four strings: name, vendor, version and specification version. An
    // error, a timeout after 5000 ms or a shorter answer drops the subscriptions again, and the
    // callback is not kept.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 4) {
        _watch(false);
        co_return false;
    }
    _onResponse = std::move(onResponse);
    _ready = true;
    co_return true;
}

QCoro::Task<bool> LinuxDesktopNotices::permitted() {
    co_return _ready;
}

// Prefers the id the service gave out last time and otherwise derives one from the account id. An
// account id starting with 8000002a gives 0x8000002a with its top bit cleared, which is 42.
uint LinuxDesktopNotices::_idFor(const QString& accountId) const {
    return _ids.value(accountId, static_cast<uint>(_notificationId(accountId)));
}

QCoro::Task<void> LinuxDesktopNotices::show(QString accountId) {
    if (!_ready || !_accountId(accountId))
        co_return;
    QDBusMessage message = call(QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), desktopEntry);
    hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
    // Arguments go in the order and D-Bus types Notify declares: application, id to replace, icon,
    // title, text, actions, hints, expiry. The id must stay a uint and the expiry an int, as
    // another type changes the call's signature. Actions are pairs of key and label, and -1 leaves
    // the expiry to the service.
    message << appName << _idFor(accountId) << QString() << AlertTexts::noticeTitle << AlertTexts::noticeText
            << QStringList{defaultAction, QStringLiteral("Open")} << hints << -1;
    QPointer<LinuxDesktopNotices> self(this);
    const QDBusPendingCall pending = _bus.asyncCall(message, callTimeoutMs);
    const QDBusMessage reply = co_await pending;
    // The object may be gone or closed by the time the answer comes; either way nothing is stored
    // and a failed call raises no error.
    if (!self || !_ready)
        co_return;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        throw std::runtime_error("The notice could not be shown");
    // Servers that do not keep the id asked for hand out their own; later notices replace that one.
    _ids.insert(accountId, reply.arguments().constFirst().toUInt());
}

QCoro::Task<void> LinuxDesktopNotices::cancel(QString accountId) {
    if (!_ready || !_accountId(accountId))
        co_return;
    const uint id = _idFor(accountId);
    // Forgotten before the call goes out, so a click arriving during the wait no longer matches
    // the account.
    _ids.remove(accountId);
    QDBusMessage message = call(QStringLiteral("CloseNotification"));
    message << id;
    const QDBusPendingCall pending = _bus.asyncCall(message, callTimeoutMs);
    co_await pending;
}

QCoro::Task<void> LinuxDesktopNotices::cancelAll() {
    if (!_ready)
        co_return;
    // A copy of the keys, since cancel removes entries from _ids while this loop runs.
    const QList<QString> accounts = _ids.keys();
    for (const QString& accountId : accounts) {
        QPointer<LinuxDesktopNotices> self(this);
        auto cancelling = cancel(accountId);
        co_await std::move(cancelling);
        if (!self)
            co_return;
    }
}

std::optional<QString> LinuxDesktopNotices::launchAccount() {
    return std::nullopt;
}

QCoro::Task<void> LinuxDesktopNotices::close() {
    _ready = false;
    _onResponse = {};
    _watch(false);
    co_return;
}

void LinuxDesktopNotices::_actionInvoked(uint id, const QString& actionKey) {
    if (!_ready || actionKey != defaultAction)
        return;
    // The signal reaches every client of the service: only our own notices count.
    for (auto it = _ids.cbegin(); it != _ids.cend(); ++it) {
        if (it.value() == id) {
            // Copied because the callback may change _ids, which would invalidate the iterator.
            const QString accountId = it.key();
            // The token is handed over once, and only for the notice it came with: with _tokenFor
            // at 42 and a click on 43, an empty string goes out instead. This happens before the
            // callback, so the token is in place when that runs.
            noteNoticeActivationToken(_tokenFor == id ? std::exchange(_token, QString()) : QString());
            if (_onResponse)
                _onResponse(accountId);
            return;
        }
    }
}

void LinuxDesktopNotices::_activationToken(uint id, const QString& token) {
    _tokenFor = id;
    _token = token;
}

// Once the entry is gone, the next notice for the account goes back to the derived id. Returning
// right after the erase keeps the loop from stepping an iterator that is no longer valid.
void LinuxDesktopNotices::_notificationClosed(uint id, uint) {
    for (auto it = _ids.begin(); it != _ids.end(); ++it) {
        if (it.value() == id) {
            _ids.erase(it);
            return;
        }
    }
}

} // namespace vostel::services
