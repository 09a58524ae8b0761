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

// "launch" with {"url": text}: opens an http(s) address in the user's browser; replies true when a
// browser took it, false when none could.
class ENGINE_EXPORT UrlLauncherPlugin : public Plugin {
public:
    using Opener = std::function<bool(const QUrl&)>;
    // An opener that answers later, through `done`, exactly once.
    using AsyncOpener = std::function<void(const QUrl&, std::function<void(bool)> done)>;
    // Without an opener: on Linux, xdg-open's own verdict (it exits non-zero when no program on
    // the desktop can open the address); elsewhere QDesktopServices.
    static void registerWith(PluginRegistrar& registrar, Opener opener = {});
    static void registerWith(PluginRegistrar& registrar, AsyncOpener opener);

    UrlLauncherPlugin(MessengerEndpoint* endpoint, AsyncOpener opener);

private:
    MethodChannel _channel;
    AsyncOpener _opener;
};

// Runs `program url` (no shell) and answers with its verdict: exit status 0 is true, a failed start
// or any other status false; a program still running after `patience` has handed the address on
// (it may stay open as the browser itself), which counts as true.
ENGINE_EXPORT void openWithProgram(const QString& program, const QUrl& url, std::function<void(bool)> done,
                                   int patienceMs = 5000);

} // namespace vostel::engine
