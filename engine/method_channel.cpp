/*
 * Carries method calls over a messenger endpoint as codec bytes and turns the bytes that come back
 * into results. An outgoing call is encoded, sent with a callback and awaited through a future
 * that the callback fulfils; a notification takes the same path without a callback. Incoming
 * messages are decoded, given to the installed handler and answered through a reply function that
 * works once. The endpoint is held weakly, so each operation checks it before use.
 */
#include "method_channel.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

namespace vostel::engine {

namespace {
QByteArray toQt(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}
std::span<const std::uint8_t> view(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}
} // namespace

MethodChannel::MethodChannel(MessengerEndpoint* endpoint, QString name)
    : _endpoint(endpoint), _name(std::move(name)) {}

// An absent reply and an empty one differ: nullopt gives NoHandler, while zero bytes go through
// decodeReply and come out as NotImplemented.
ChannelResult MethodChannel::decodeResult(const std::optional<QByteArray>& bytes) {
    ChannelResult r;
    if (!bytes) {
        r.kind = ChannelResult::Kind::NoHandler;
        return r;
    }
    auto reply = StandardCodec::decodeReply(view(*bytes));
    if (!reply) {
        r.kind = ChannelResult::Kind::Malformed;
        return r;
    }
    switch (reply->kind) {
    case MethodReply::Kind::Success:
        r.kind = ChannelResult::Kind::Success;
        r.value = std::move(reply->value);
        break;
    case MethodReply::Kind::Error:
        r.kind = ChannelResult::Kind::Error;
        r.error = std::move(reply->error);
        break;
    case MethodReply::Kind::NotImplemented:
        r.kind = ChannelResult::Kind::NotImplemented;
        break;
    }
    return r;
}

QCoro::Task<ChannelResult> MethodChannel::invokeMethod(std::string method, EncodableValue argument) {
    if (!_endpoint)
        co_return ChannelResult{};
    // If the reply can never come (the endpoint went away), the waiter still gets "no handler".
    struct Pending {
        QPromise<ChannelResult> promise;
        bool done = false;
        // Runs at least once for each Pending, because the destructor calls it too. The flag turns
        // that second call into a no-op after a real reply, so the promise gets one result and is
        // finished once.
        void complete(ChannelResult r) {
            if (done)
                return;
            done = true;
            promise.addResult(std::move(r));
            promise.finish();
        }
        ~Pending() { complete(ChannelResult{}); }
    };
    auto pending = std::make_shared<Pending>();
    pending->promise.start();
    QFuture<ChannelResult> future = pending->promise.future();
    _endpoint->send(_name, toQt(StandardCodec::encodeMethodCall({std::move(method), std::move(argument)})),
                    [pending](std::optional<QByteArray> bytes) { pending->complete(decodeResult(bytes)); });
    // Gives up the coroutine's own reference, leaving the send callback as the owner. If this were
    // kept, Pending would live as long as the suspended coroutine, and a callback dropped without
    // being called would leave the await below waiting forever.
    pending.reset();
    co_return co_await future;
}

void MethodChannel::notify(std::string method, EncodableValue argument) {
    if (_endpoint)
        _endpoint->send(_name,
                        toQt(StandardCodec::encodeMethodCall({std::move(method), std::move(argument)})));
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
    if (!_endpoint)
        return;
    // An empty handler is passed on as an empty message handler instead of being wrapped, since
    // the wrapper below would throw when it called it.
    if (!handler) {
        _endpoint->setMessageHandler(_name, {});
        return;
    }
    _endpoint->setMessageHandler(_name, [handler](const QByteArray& message, MessengerReply reply) {
        auto call = StandardCodec::decodeMethodCall(view(message));
        if (!call) {
            reply(QByteArray());
            return;
        }
        // Shared on the heap because std::function can be copied: every copy of the reply function
        // sees the same flag, so the first answer through any of them wins.
        auto answered = std::make_shared<bool>(false);
        handler(*call, [reply, answered](MethodReply r) {
            if (*answered)
                return;
            *answered = true;
            reply(toQt(StandardCodec::encodeReply(r)));
        });
    });
}

} // namespace vostel::engine
