// A desktop portal that answers org.freedesktop.portal.Settings.Read for the colour scheme after a
// delay, the way a portal still starting up does; the value arrives wrapped in a variant inside a
// variant, as the real portal sends it. Used by the theme tests and the start-up benchmark.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

namespace vostel::test {

// A session bus of our own (dbus-daemon), made the process's session bus. Must start before
// anything in the process opens the session bus; `address` stays empty when it could not start.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;
        _daemon.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                               QStringLiteral("--print-address=1")});
        if (!_daemon.waitForStarted() || !_daemon.waitForReadyRead(5000) || !_daemon.canReadLine())
            return;
        address = QString::fromUtf8(_daemon.readLine().trimmed());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    }
    ~PrivateSessionBus() {
        _daemon.terminate();
        _daemon.waitForFinished();
    }
    QString address;

private:
    QProcess _daemon;
};

class LatePortal : public QDBusVirtualObject {
public:
    static constexpr const char* service = "org.freedesktop.portal.Desktop";
    static constexpr const char* path = "/org/freedesktop/portal/desktop";

    // `scheme`: 0 no preference, 1 dark, 2 light.
    LatePortal(QDBusConnection bus, uint scheme, int delayMs)
        : scheme(scheme), _bus(bus), _delayMs(delayMs) {}

    // Serves on the bus; false when the path or the name is taken.
    bool serve() {
        return _bus.registerVirtualObject(QString::fromLatin1(path), this) &&
               _bus.registerService(QString::fromLatin1(service));
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        if (message.interface() != QLatin1String("org.freedesktop.portal.Settings") ||
            message.member() != QLatin1String("Read"))
            return false;
        ++calls;
        const QVariantList args = message.arguments();
        const bool known = args.size() == 2 &&
                           args[0].toString() == QLatin1String("org.freedesktop.appearance") &&
                           args[1].toString() == QLatin1String("color-scheme");
        const QVariant value = QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(scheme))));
        QDBusMessage reply = known ? message.createReply(value)
                                   : message.createErrorReply(
                                         QStringLiteral("org.freedesktop.portal.Error.NotFound"), QString());
        QDBusConnection bus = _bus;
        QTimer::singleShot(_delayMs, [bus, reply]() mutable { bus.send(reply); });
        return true;
    }

    // The desktop's setting changes: the portal announces it to everyone listening.
    void announce(uint newScheme) {
        scheme = newScheme;
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(path),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(newScheme));
        _bus.send(signal);
    }

    // What the next answer says; changed by a test as a user would change the desktop's setting.
    uint scheme;
    int calls = 0;

private:
    QDBusConnection _bus;
    int _delayMs;
};

} // namespace vostel::test
