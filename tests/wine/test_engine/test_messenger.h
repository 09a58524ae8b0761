// An in-process messenger for the stand-in engine: two connected endpoints (host and application);
// every message and reply is a copy delivered on a later turn of the message loop.
#pragma once

#include "engine_view_controller.h"
#include "task_queue.h"

#include <map>

namespace vostel::test::wine {

using host::win::BinaryMessenger;

class TestEndpoint final : public BinaryMessenger {
public:
    explicit TestEndpoint(TaskQueue& queue) : _queue(queue) {}
    void connect(TestEndpoint* peer) { _peer = peer; }

    void send(const std::string& channel, Bytes message, Reply onReply) override;
    void setMessageHandler(const std::string& channel, Handler handler) override;

private:
    void deliver(const std::string& channel, const Bytes& message, Reply onReply);

    TaskQueue& _queue;
    TestEndpoint* _peer = nullptr;
    std::map<std::string, Handler> _handlers;
};

} // namespace vostel::test::wine
