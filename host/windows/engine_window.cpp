/*
 * Hosts the UI engine inside a native top-level window and connects the application's method
 * channel to the host. Creation builds the controller, then plug-ins and channel, and only then
 * embeds the view; teardown drops the channel before the controller. Window messages pass through
 * the close check, then the engine, then the base window.
 */
#include "engine_window.h"

namespace vostel::host::win {

EngineWindow::EngineWindow(EngineProject project, SecretFiles& files)
    : _project(std::move(project)), _files(files) {}

EngineWindow::~EngineWindow() {
    // The channel goes before the controller whose messenger it uses.
    _channel.reset();
    _controller.reset();
}

bool EngineWindow::onCreate() {
    if (!Win32Window::onCreate())
        return false;
    const RECT frame = clientArea();
    _controller = createEngineViewController(frame.right - frame.left, frame.bottom - frame.top, _project);
    if (!_controller || !_controller->hasEngine() || !_controller->hasView())
        return false;

    registerSecureStoragePlugin(_controller->registrarForPlugin(secureStoragePluginName));
    registerUrlLauncherPlugin(_controller->registrarForPlugin(urlLauncherPluginName));

    _channel = std::make_unique<HostMethodChannel>(_controller->messenger(), hostChannelName);
    _channel->setMethodCallHandler(
        [this](const engine::MethodCall& call, std::function<void(engine::MethodReply)> reply) {
            handleHostCall(call, *this, &_files, reply);
        });

    setChildContent(_controller->viewWindow());

    // The window is shown once a frame is ready, which avoids an empty one. If the application
    // drew its first frame before this was set, the forced redraw supplies another. The handle is
    // null if the window has gone by then.
    _controller->setNextFrameCallback([this]() {
        if (HWND window = handle())
            ::ShowWindow(window, SW_SHOWNORMAL);
    });
    _controller->forceRedraw();
    return true;
}

void EngineWindow::onDestroy() {
    _channel.reset();
    _controller.reset();
    Win32Window::onDestroy();
}

LRESULT EngineWindow::messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Checked before the engine sees the message. Returning 0 keeps the window open while the
    // application decides; before it is ready there is nobody to ask, so the window is destroyed
    // directly.
    if (message == WM_CLOSE && !_closeApproved) {
        if (_appReady && _channel) {
            // The application runs its close guards and answers with "closeWindow" if it agrees.
            _channel->invokeMethod("closeRequested", engine::EncodableValue());
            return 0;
        }
        ::DestroyWindow(window);
        return 0;
    }

    if (_controller) {
        if (std::optional<LRESULT> result =
                _controller->handleTopLevelWindowProc(window, message, wparam, lparam))
            return *result;
    }
    if (message == WM_FONTCHANGE && _controller)
        _controller->reloadSystemFonts();
    return Win32Window::messageHandler(window, message, wparam, lparam);
}

void EngineWindow::showAndActivate() {
    if (HWND window = handle()) {
        ::ShowWindow(window, SW_RESTORE);
        ::SetForegroundWindow(window);
    }
}

// Posted, not sent: the caller returns first, and the close then takes the same path through
// messageHandler as one by the user.
void EngineWindow::postClose() {
    if (HWND window = handle())
        ::PostMessageW(window, WM_CLOSE, 0, 0);
}

} // namespace vostel::host::win
