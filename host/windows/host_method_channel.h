// A method channel on the engine's messenger, encoded with the standard method codec.
#pragma once

#include "engine_view_controller.h"
#include "standard_codec.h"

#include <functional>
#include <string>

namespace vostel::host::win {

class HostMethodChannel {
public:
    using Handler =
        std::function<void(const engine::MethodCall& call, std::function<void(engine::MethodReply)> reply)>;

    HostMethodChannel(BinaryMessenger& messenger, std::string name);
    // Closing the channel removes its handler.
    ~HostMethodChannel();
    HostMethodChannel(const HostMethodChannel&) = delete;
    HostMethodChannel& operator=(const HostMethodChannel&) = delete;

    // Undecodable calls are answered as not implemented; a call is answered at most once.
    void setMethodCallHandler(Handler handler);
    // Sends a call to the application without waiting for its reply.
    void invokeMethod(const std::string& method, engine::EncodableValue argument);

private:
    BinaryMessenger& _messenger;
    std::string _name;
};

} // namespace vostel::host::win
