/*
 * Passes messages and replies between two connected endpoints through their queue, so no handler
 * or reply callback runs inside the call that caused it.
 */
#include "test_messenger.h"

namespace vostel::test::wine {

void TestEndpoint::send(const std::string& channel, Bytes message, Reply onReply) {
    TestEndpoint* peer = _peer;
    // Without a peer the message is dropped and onReply is never called.
    _queue.post([peer, channel, message = std::move(message), onReply = std::move(onReply)]() {
        if (peer)
            peer->deliver(channel, message, onReply);
    });
}

void TestEndpoint::setMessageHandler(const std::string& channel, Handler handler) {
    if (handler)
        _handlers[channel] = std::move(handler);
    else
        _handlers.erase(channel);
}

void TestEndpoint::deliver(const std::string& channel, const Bytes& message, Reply onReply) {
    auto it = _handlers.find(channel);
    if (it == _handlers.end()) {
        // nullopt tells the sender that nobody listens, unlike an empty reply.
        if (onReply)
            _queue.post([onReply]() { onReply(std::nullopt); });
        return;
    }
    Handler handler = it->second; // the handler may replace itself while it runs
    TaskQueue* queue = &_queue;
    // Captures the queue, not the endpoint, so a handler may answer after returning.
    handler(message, [queue, onReply](std::optional<Bytes> reply) {
        if (onReply)
            queue->post([onReply, reply = std::move(reply)]() { onReply(reply); });
    });
}

} // namespace vostel::test::wine
