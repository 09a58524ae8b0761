// The one entry the application library exports, and what the engine hands it.
#pragma once

class QWidget;

namespace vostel::engine {
class MessengerEndpoint;
class PluginRegistrar;
} // namespace vostel::engine

struct VostelAppContext {
    int abiVersion;
    int argc;
    const char* const* argv;                      // UTF-8, command-line order, program name excluded
    vostel::engine::MessengerEndpoint* messenger; // the application's end
    QWidget* view;                                // the application puts its root widget here
    vostel::engine::PluginRegistrar* registrar;
};

inline constexpr int vostelAppAbiVersion = 1;
inline constexpr const char* vostelAppEntryName = "vostel_app_main";
using VostelAppEntry = int (*)(const VostelAppContext*);
