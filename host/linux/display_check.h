// Before the toolkit starts: is there a display to open? Qt aborts the process when it cannot
// connect, so the host looks first and ends with one line that names what is missing.
#pragma once

#include <optional>
#include <string>

namespace vostel::host {

// The one-line reason no window can open, or none when a display answers (or the platform needs
// none, like "offscreen"). May set QT_QPA_PLATFORM to "wayland" when only a Wayland display exists.
std::optional<std::string> missingDisplay();

} // namespace vostel::host
