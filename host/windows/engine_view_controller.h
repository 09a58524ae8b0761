// What the Windows host needs from the UI engine's desktop embedding. The production form hosts the
// Qt engine view (qt/qt_view_controller.cpp); tests link a native stand-in. Exactly one form is
// linked into an executable and provides the free functions declared at the end.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vostel::host::win {

// Byte messages on named channels between the host and the application. Delivery is never
// re-entrant: a send is handled on a later turn of the message loop.
class BinaryMessenger {
public:
    using Bytes = std::vector<std::uint8_t>;
    // The reply bytes, or nullopt when nobody handles the channel.
    using Reply = std::function<void(std::optional<Bytes>)>;
    using Handler = std::function<void(const Bytes& message, Reply reply)>;

    virtual ~BinaryMessenger() = default;
    virtual void send(const std::string& channel, Bytes message, Reply onReply) = 0;
    // An empty handler removes the channel's handler.
    virtual void setMessageHandler(const std::string& channel, Handler handler) = 0;
};

// Handed to a plug-in's registration function.
class EnginePluginRegistrar {
public:
    virtual ~EnginePluginRegistrar() = default;
    virtual BinaryMessenger& messenger() = 0;
};

// The engine project: asset folder, Unicode data file and the application library inside "data"
// beside the executable, and the application's entry-point arguments (UTF-8, command-line order).
struct EngineProject {
    std::wstring dataFolder;
    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring applicationLibraryPath;
    std::vector<std::string> entrypointArguments;
};

// Builds the project for "data" relative to the executable's folder.
EngineProject engineProjectFor(const std::wstring& dataFolderName);

// The engine and its view for one window. Creating it starts the engine and runs the application.
class EngineViewController {
public:
    virtual ~EngineViewController() = default;

    virtual bool hasEngine() const = 0;
    virtual bool hasView() const = 0;
    virtual HWND viewWindow() const = 0;

    // Every message of the top-level window is offered here first; a value means it was consumed.
    virtual std::optional<LRESULT> handleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                            LPARAM lparam) = 0;
    virtual void reloadSystemFonts() = 0;
    // Runs once after the next frame the engine renders (visible or not).
    virtual void setNextFrameCallback(std::function<void()> callback) = 0;
    virtual void forceRedraw() = 0;
    virtual EnginePluginRegistrar* registrarForPlugin(const std::string& pluginName) = 0;
    virtual BinaryMessenger& messenger() = 0;
};

// ---- Provided by the engine form linked into the executable ----

// Creates the controller for a client area of `width` x `height` pixels; it may come back without
// an engine or a view when they could not be created.
std::unique_ptr<EngineViewController> createEngineViewController(int width, int height,
                                                                 const EngineProject& project);
// The DPI the engine uses for a monitor.
unsigned engineDpiForMonitor(HMONITOR monitor);
// After a console was attached: makes the engine's own output streams follow it.
void resyncEngineOutputStreams();
// The two engine plug-ins the host registers right after the engine starts.
void registerSecureStoragePlugin(EnginePluginRegistrar* registrar);
void registerUrlLauncherPlugin(EnginePluginRegistrar* registrar);

inline constexpr const char* secureStoragePluginName = "SecureStoragePlugin";
inline constexpr const char* urlLauncherPluginName = "UrlLauncherPlugin";

// The monitor DPI as the system reports it (per-monitor effective DPI, else the system DPI); for
// engine forms that have no DPI query of their own.
unsigned systemDpiForMonitor(HMONITOR monitor);

} // namespace vostel::host::win
