/*
 * Picks the display system Qt would be asked to use and tests it before Qt starts. QT_QPA_PLATFORM
 * decides when set; otherwise X11 is tested unless only WAYLAND_DISPLAY has a value. The X11 test
 * makes a real connection, while the Wayland test only looks for a socket file.
 */
#include "display_check.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

#include <sys/stat.h>

namespace vostel::host {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool waylandSocketExists(const std::string& display) {
    std::string path = display;
    // A relative name such as wayland-0 is looked up below XDG_RUNTIME_DIR; an absolute path is
    // used as it stands.
    if (path.empty() || path.front() != '/') {
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = runtime + "/" + path;
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool x11DisplayAnswers(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect reports failure through an error state on the returned connection, which must
    // still be disconnected.
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return ok;
}

} // namespace

std::optional<std::string> missingDisplay() {
    std::string platform = environment("QT_QPA_PLATFORM");
    // Only the first entry of a list counts: "wayland;xcb" becomes "wayland".
    platform = platform.substr(0, platform.find(';'));
    const bool wantsX11 = platform == "xcb";
    const bool wantsWayland = platform.starts_with("wayland");
    if (!platform.empty() && !wantsX11 && !wantsWayland)
        return std::nullopt; // offscreen, minimal, vnc…: nothing to connect to here
    const std::string x11 = environment("DISPLAY");
    const std::string wayland = environment("WAYLAND_DISPLAY");

    if (wantsWayland || (!wantsX11 && x11.empty() && !wayland.empty())) {
        if (wayland.empty())
            return "no Wayland display: WAYLAND_DISPLAY is not set";
        if (!waylandSocketExists(wayland))
            return "cannot open the Wayland display \"" + wayland + "\"";
        // Must happen before QApplication is constructed, which reads the variable. A platform the
        // user chose is left alone.
        if (platform.empty())
            ::setenv("QT_QPA_PLATFORM", "wayland", 1);
        return std::nullopt;
    }
    if (x11.empty())
        return wantsX11 ? "no X display: DISPLAY is not set"
                        : "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    if (!x11DisplayAnswers(x11))
        return "cannot open the X display \"" + x11 + "\"";
    return std::nullopt;
}

} // namespace vostel::host
