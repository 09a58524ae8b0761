// Raising the main window for a later start or a notice click with the focus the launcher was
// given: on Wayland the XDG activation token, on X11 the startup id (_NET_STARTUP_ID with its
// timestamp, then the launcher's startup notice is ended). A maximized window stays maximized.
#pragma once

#include <QString>

class QWidget;

namespace vostel::host {

// Restores a minimized window to the state it had (maximized stays maximized), shows, raises and
// activates it. `token` may be empty.
void activateWindowWithToken(QWidget* window, const QString& token);

// The X11 server time a startup id carries ("..._TIME<number>"), or 0 (the current time).
unsigned int startupIdTime(const QString& startupId);

} // namespace vostel::host
