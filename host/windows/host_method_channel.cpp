/*
 * Carries method calls over one named messenger channel, encoding and decoding them with
 * StandardCodec. The handler is registered with the messenger under the channel's name and taken
 * out again by an empty handler or by the destructor.
 */
#include "host_method_channel.h"

#include <memory>

namespace vostel::host::win {

using engine::StandardCodec;

HostMethodChannel::HostMethodChannel(BinaryMessenger& messenger, std::string name)
    : _messenger(messenger), _name(std::move(name)) {}

HostMethodChannel::~HostMethodChannel() {
    _messenger.setMessageHandler(_name, {});
}

void HostMethodChannel::setMethodCallHandler(Handler handler) {
    if (!handler) {
        _messenger.setMessageHandler(_name, {});
        return;
    }
    _messenger.setMessageHandler(_name, [handler = std::move(handler)](const BinaryMessenger::Bytes& message,
                                                                       BinaryMessenger::Reply reply) {
        std::optional<engine::MethodCall> call = StandardCodec::decodeMethodCall(message);
        if (!call) {
            reply(BinaryMessenger::Bytes());
            return;
        }
        // Copies of the reply function share this flag, so a second answer through any copy is
        // dropped. A flag captured by value would be separate in each copy.
        auto answered = std::make_shared<bool>(false);
        handler(*call, [reply, answered](engine::MethodReply r) {
            if (*answered)
                return;
            *answered = true;
            reply(StandardCodec::encodeReply(r));
        });
    });
}

void HostMethodChannel::invokeMethod(const std::string& method, engine::EncodableValue argument) {
    _messenger.send(_name, StandardCodec::encodeMethodCall({method, std::move(argument)}), {});
}

} // namespace vostel::host::win
