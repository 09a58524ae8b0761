// A private D-Bus bus (dbus-daemon started for the test) and a small notification service on it
// that records what it is asked and can report clicks, as a desktop's notification server would.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

namespace vostel::test {

// A session bus of our own, ended with the object.
class PrivateBus {
public:
    PrivateBus() {
        _process.setProgram(QStringLiteral("dbus-daemon"));
        _process.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                               QStringLiteral("--print-address=1"),
                               QStringLiteral("--address=unix:dir=") + _dir.path()});
        _process.start();
        if (!_process.waitForStarted(5000))
            return;
        while (!_process.canReadLine() && _process.waitForReadyRead(5000)) {
        }
        address = QString::fromUtf8(_process.readLine()).trimmed();
    }
    ~PrivateBus() {
        _process.terminate();
        if (!_process.waitForFinished(3000))
            _process.kill();
        _process.waitForFinished(1000);
    }
    bool running() const { return !address.isEmpty(); }

    // A connection of its own (each name is one connection).
    QDBusConnection connect(const QString& name) const {
        return QDBusConnection::connectToBus(address, name);
    }

    QString address;

private:
    QTemporaryDir _dir;
    QProcess _process;
};

// Served as a virtual object, so it needs no generated meta-object code.
class RecordingNotificationService : public QDBusVirtualObject {
public:
    struct Notice {
        QString appName;
        uint replacesId = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
        uint id = 0;
    };

    static inline const QString path = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString interface = QStringLiteral("org.freedesktop.Notifications");

    // Per the notification spec a non-zero replaces_id is kept as the id; some servers hand out
    // ids of their own for ids they do not know.
    bool keepsRequestedIds = true;
    // Answers GetServerInformation with an error, like a broken server.
    bool refuseInformation = false;
    QList<Notice> calls;     // every Notify, in order
    QMap<uint, Notice> open; // notices on screen, by id
    QList<uint> closeCalls;  // every CloseNotification, in order

    // Registers under the well-known name on `bus`.
    bool publish(QDBusConnection bus) {
        _bus = bus;
        return bus.registerVirtualObject(path, this) &&
               bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }

    // What a click on the notice does on a desktop: the action, then the notice goes away.
    void click(uint id, const QString& action = QStringLiteral("default")) {
        _signal(QStringLiteral("ActionInvoked"), {id, action});
        if (open.remove(id))
            _signal(QStringLiteral("NotificationClosed"), {id, 2u});
    }

    // Notices on screen whose title or text holds `text`.
    int showing(const QString& text) const {
        int n = 0;
        for (const Notice& notice : open)
            if (notice.summary.contains(text) || notice.body.contains(text))
                ++n;
        return n;
    }

    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"org.freedesktop.Notifications\"/>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != interface)
            return false;
        const QList<QVariant> a = message.arguments();
        const QString member = message.member();
        QDBusMessage reply;
        if (member == QLatin1String("Notify") && a.size() == 8) {
            Notice n{a[0].toString(),
                     a[1].toUInt(),
                     a[2].toString(),
                     a[3].toString(),
                     a[4].toString(),
                     a[5].toStringList(),
                     qdbus_cast<QVariantMap>(a[6]),
                     a[7].toInt(),
                     0};
            n.id = n.replacesId != 0 && (keepsRequestedIds || open.contains(n.replacesId)) ? n.replacesId
                                                                                           : ++_next;
            calls.append(n);
            open.insert(n.id, n);
            reply = message.createReply(QVariant::fromValue(n.id));
        } else if (member == QLatin1String("CloseNotification") && a.size() == 1) {
            const uint id = a[0].toUInt();
            closeCalls.append(id);
            reply = message.createReply();
            connection.send(reply);
            if (open.remove(id))
                _signal(QStringLiteral("NotificationClosed"), {id, 3u});
            return true;
        } else if (member == QLatin1String("GetServerInformation")) {
            reply = refuseInformation
                        ? message.createErrorReply(QDBusError::Failed, QStringLiteral("no"))
                        : message.createReply({QStringLiteral("recording"), QStringLiteral("test"),
                                               QStringLiteral("1"), QStringLiteral("1.2")});
        } else if (member == QLatin1String("GetCapabilities")) {
            reply = message.createReply(QStringList{QStringLiteral("actions"), QStringLiteral("body")});
        } else {
            reply = message.createErrorReply(QDBusError::UnknownMethod, member);
        }
        connection.send(reply);
        return true;
    }

private:
    void _signal(const QString& name, const QList<QVariant>& args) {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
        signal.setArguments(args);
        _bus.send(signal);
    }

    QDBusConnection _bus{QString()};
    uint _next = 1000;
};

} // namespace vostel::test
