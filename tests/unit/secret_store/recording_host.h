// A host end of the channel for store and vault tests: keeps secrets in memory, records every call
// it receives, and can be told to answer a call with an error, a wrong value or nothing at all.
#pragma once

#include "engine/messenger.h"
#include "engine/method_channel.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vostel::test {

class RecordingHost {
public:
    struct Call {
        std::string method;
        engine::EncodableValue argument;
        std::string key() const {
            const auto* k = argument.find("key");
            return k && k->is<std::string>() ? k->as<std::string>() : std::string();
        }
    };
    // Returns a reply to use instead of the normal one, or nullopt to serve the call normally.
    using Override = std::function<std::optional<engine::MethodReply>(const Call&)>;

    RecordingHost()
        : host(messenger.hostSide(), "vostel.mail/windows"), app(messenger.appSide(), "vostel.mail/windows") {
        host.setMethodCallHandler(
            [this](const engine::MethodCall& call, std::function<void(engine::MethodReply)> reply) {
                Call c{call.method, call.argument};
                calls.push_back(c);
                if (override)
                    if (auto r = override(c)) {
                        reply(std::move(*r));
                        return;
                    }
                reply(serve(c));
            });
    }

    // The store side stops being served (the channel has no handler).
    void unplug() { host.setMethodCallHandler({}); }

    static engine::MethodReply storageError() {
        return engine::MethodReply::failure("storage_unavailable", "Secure storage unavailable");
    }

    engine::Messenger messenger;
    engine::MethodChannel host;
    engine::MethodChannel app; // what the store under test is given
    std::map<std::string, std::string> secrets;
    std::vector<Call> calls;
    Override override;

private:
    engine::MethodReply serve(const Call& c) {
        const std::string key = c.key();
        if (c.method == "readSecret") {
            auto it = secrets.find(key);
            return engine::MethodReply::success(it == secrets.end() ? engine::EncodableValue()
                                                                    : engine::EncodableValue(it->second));
        }
        if (c.method == "writeSecret") {
            const auto* v = c.argument.find("value");
            if (!v || !v->is<std::string>())
                return storageError();
            secrets[key] = v->as<std::string>();
            return engine::MethodReply::success({});
        }
        if (c.method == "deleteSecret") {
            secrets.erase(key);
            return engine::MethodReply::success({});
        }
        return engine::MethodReply::notImplemented();
    }
};

} // namespace vostel::test
