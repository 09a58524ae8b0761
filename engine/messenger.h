// In-process messenger: named channels between the host side and the application side.
// Every send carries a copy of the bytes and is delivered on a later turn of the event loop, never
// re-entrantly, so both sides see the same ordering a cross-process engine would give them.
#pragma once

#include "engine_export.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vostel::engine {

// The reply to one message: bytes, or nullopt when no handler was registered on the channel.
using MessengerReply = std::function<void(std::optional<QByteArray>)>;
// A handler answers exactly once through the given reply function (now or later).
using MessageHandler = std::function<void(const QByteArray& message, MessengerReply reply)>;

class ENGINE_EXPORT MessengerEndpoint : public QObject {
    Q_OBJECT
public:
    // Sends to the peer endpoint's handler of `channel`; `onReply` runs on a later turn.
    void send(const QString& channel, const QByteArray& message, MessengerReply onReply = {});
    // One handler per channel; an empty function removes it.
    void setMessageHandler(const QString& channel, MessageHandler handler);
    bool hasHandler(const QString& channel) const { return _handlers.contains(channel); }

private:
    friend class Messenger;
    explicit MessengerEndpoint(QObject* parent) : QObject(parent) {}
    void deliver(const QString& channel, QByteArray message, MessengerReply onReply);

    QPointer<MessengerEndpoint> _peer;
    QHash<QString, MessageHandler> _handlers;
};

// A connected pair of endpoints: one for the host, one for the application.
class ENGINE_EXPORT Messenger : public QObject {
    Q_OBJECT
public:
    explicit Messenger(QObject* parent = nullptr);
    MessengerEndpoint* hostSide() const { return _host; }
    MessengerEndpoint* appSide() const { return _app; }

private:
    MessengerEndpoint* _host;
    MessengerEndpoint* _app;
};

} // namespace vostel::engine
