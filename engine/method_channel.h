// A method channel: method calls and replies encoded with the standard codec over the messenger.
#pragma once

#include "engine_export.h"
#include "messenger.h"
#include "standard_codec.h"

#include <QCoroTask>

#include <functional>

namespace vostel::engine {

struct ChannelResult {
    // NoHandler: nobody listens on the channel. Malformed: the reply bytes did not decode.
    enum class Kind { Success, Error, NotImplemented, NoHandler, Malformed };
    Kind kind = Kind::NoHandler;
    EncodableValue value;
    MethodError error;

    bool ok() const { return kind == Kind::Success; }
};

using MethodCallHandler = std::function<void(const MethodCall& call, std::function<void(MethodReply)> reply)>;

class ENGINE_EXPORT MethodChannel {
public:
    MethodChannel(MessengerEndpoint* endpoint, QString name);

    const QString& name() const { return _name; }

    QCoro::Task<ChannelResult> invokeMethod(std::string method, EncodableValue argument = {});
    // For calls whose answer nobody waits for (e.g. "closeRequested").
    void notify(std::string method, EncodableValue argument = {});

    // Undecodable calls are answered with an empty (not implemented) reply.
    void setMethodCallHandler(MethodCallHandler handler);

    static ChannelResult decodeResult(const std::optional<QByteArray>& bytes);

private:
    QPointer<MessengerEndpoint> _endpoint;
    QString _name;
};

} // namespace vostel::engine
