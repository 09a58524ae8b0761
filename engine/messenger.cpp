#include "messenger.h"

#include <QMetaObject>

namespace vostel::engine {

namespace {
// Replies also travel on a later turn; a reply given twice is dropped after the first.
MessengerReply queuedOnce(QObject* context, MessengerReply onReply) {
    auto done = std::make_shared<bool>(false);
    QPointer<QObject> guard(context);
    return [guard, done, onReply = std::move(onReply)](std::optional<QByteArray> bytes) {
        if (*done)
            return;
        *done = true;
        if (!onReply || !guard)
            return;
        QMetaObject::invokeMethod(
            guard.data(), [onReply, bytes = std::move(bytes)]() { onReply(bytes); }, Qt::QueuedConnection);
    };
}
} // namespace

void MessengerEndpoint::send(const QString& channel, const QByteArray& message, MessengerReply onReply) {
    // detach() makes the copy real: the receiver never shares storage with the sender.
    QByteArray copy = message;
    copy.detach();
    auto reply = queuedOnce(this, std::move(onReply));
    QPointer<MessengerEndpoint> peer = _peer;
    QMetaObject::invokeMethod(
        this,
        [peer, channel, copy, reply]() mutable {
            if (!peer) {
                reply(std::nullopt);
                return;
            }
            peer->deliver(channel, std::move(copy), reply);
        },
        Qt::QueuedConnection);
}

void MessengerEndpoint::deliver(const QString& channel, QByteArray message, MessengerReply onReply) {
    auto it = _handlers.constFind(channel);
    if (it == _handlers.constEnd()) {
        onReply(std::nullopt);
        return;
    }
    // Copy the handler: it may replace itself while running.
    MessageHandler handler = it.value();
    handler(message, [onReply](std::optional<QByteArray> bytes) {
        QByteArray copy = bytes.value_or(QByteArray());
        copy.detach();
        onReply(copy);
    });
}

void MessengerEndpoint::setMessageHandler(const QString& channel, MessageHandler handler) {
    if (handler)
        _handlers.insert(channel, std::move(handler));
    else
        _handlers.remove(channel);
}

Messenger::Messenger(QObject* parent)
    : QObject(parent), _host(new MessengerEndpoint(this)), _app(new MessengerEndpoint(this)) {
    _host->_peer = _app;
    _app->_peer = _host;
}

} // namespace vostel::engine
