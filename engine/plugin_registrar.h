// Engine plug-ins: host-side services that the application reaches over their own channels.
#pragma once

#include "engine_export.h"
#include "method_channel.h"

#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

namespace vostel::engine {

inline constexpr const char* urlLauncherChannel = "vostel.engine/url_launcher";

class ENGINE_EXPORT Plugin {
public:
    virtual ~Plugin() = default;
};

class ENGINE_EXPORT PluginRegistrar {
public:
    explicit PluginRegistrar(MessengerEndpoint* hostSide) : _hostSide(hostSide) {}
    MessengerEndpoint* messenger() const { return _hostSide; }
    void addPlugin(std::unique_ptr<Plugin> plugin) { _plugins.push_back(std::move(plugin)); }

private:
    MessengerEndpoint* _hostSide;
    std::vector<std::unique_ptr<Plugin>> _plugins;
};

// "launch" with {"url": text}: opens an http(s) address in the user's browser; replies true/false.
class ENGINE_EXPORT UrlLauncherPlugin : public Plugin {
public:
    using Opener = std::function<bool(const QUrl&)>;
    static void registerWith(PluginRegistrar& registrar, Opener opener = {});

    UrlLauncherPlugin(MessengerEndpoint* endpoint, Opener opener);

private:
    MethodChannel _channel;
    Opener _opener;
};

} // namespace vostel::engine
