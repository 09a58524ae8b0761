// Desktop notices on Linux through the notification service on the session bus
// (org.freedesktop.Notifications). One notice per account: each replaces the account's previous
// one. A click on a notice ("default" action) hands its account id to the scheduler. Notices carry
// a fixed title and text only, never anything from a message.
#pragma once

#include "desktop_alerts.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

namespace vostel::services {

class LinuxDesktopNotices : public QObject, public DesktopNotices {
    Q_OBJECT
public:
    static const QString service;      // "org.freedesktop.Notifications"
    static const QString path;         // "/org/freedesktop/Notifications"
    static const QString interface;    // "org.freedesktop.Notifications"
    static const QString appName;      // "Vostel Mail"
    static const QString desktopEntry; // "vostel-mail"
    static constexpr int callTimeoutMs = 5000;

    explicit LinuxDesktopNotices(QDBusConnection bus = QDBusConnection::sessionBus());
    ~LinuxDesktopNotices() override;

    // Ready when the notification service answers GetServerInformation.
    QCoro::Task<bool> initialize(ResponseCallback onResponse) override;
    QCoro::Task<bool> permitted() override;
    QCoro::Task<void> show(QString accountId) override;
    QCoro::Task<void> cancel(QString accountId) override;
    QCoro::Task<void> cancelAll() override;
    // Always none: the notification service cannot start this program with an account.
    std::optional<QString> launchAccount() override;
    QCoro::Task<void> close() override;

private Q_SLOTS:
    void _actionInvoked(uint id, const QString& actionKey);
    void _activationToken(uint id, const QString& token);
    void _notificationClosed(uint id, uint reason);

private:
    uint _idFor(const QString& accountId) const;
    void _watch(bool on);

    QDBusConnection _bus;
    bool _ready = false;
    bool _watching = false;
    ResponseCallback _onResponse;
    QHash<QString, uint> _ids; // account id -> id of its notice on the server
    // The service sends ActivationToken just before ActionInvoked for the same notice.
    uint _tokenFor = 0;
    QString _token;
};

} // namespace vostel::services
