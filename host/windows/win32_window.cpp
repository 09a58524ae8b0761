/*
 * Ties a top-level window to a C++ object and tries to drop the shared window class once no such
 * object is left. Creation hands the object's address to the window, WM_NCCREATE stores it there,
 * and later messages are routed through it to the virtual messageHandler(). Teardown can start
 * from destroy() or from the system's WM_DESTROY; both meet in destroy(), which therefore has to
 * bear being entered again. The object count and the registration flag are plain globals without a
 * lock.
 */
#include "win32_window.h"

#include "engine_view_controller.h"

#include <dwmapi.h>

#include <cstring>

namespace vostel::host::win {

namespace {

// Counts Win32Window objects, not open windows: the constructor raises it and the destructor
// lowers it.
int g_liveWindows = 0;
bool g_classRegistered = false;

constexpr wchar_t personalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t lightThemeValue[] = L"AppsUseLightTheme";

void registerWindowClass() {
    if (g_classRegistered)
        return;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = Win32Window::windowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(windowIconResource));
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // With no background brush the system does not erase the client area, which the child content
    // is sized to cover.
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = windowClassName;
    g_classRegistered = ::RegisterClassW(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

void unregisterWindowClass() {
    // Fails while a window of the class still exists (inside the last window's WM_DESTROY); the
    // flag then stays set and the caller tries again once the window is gone.
    if (g_classRegistered && ::UnregisterClassW(windowClassName, ::GetModuleHandleW(nullptr)))
        g_classRegistered = false;
}

// Windows 10 before 1703 has no per-monitor v2 awareness; this makes the caption and frame follow
// the monitor's DPI there. Absent on older systems, where nothing is done.
void enableNonClientDpiScaling(HWND window) {
    HMODULE user32 = ::LoadLibraryW(L"User32.dll");
    if (!user32)
        return;
    using EnableNonClientDpiScaling = BOOL(WINAPI*)(HWND);
    FARPROC symbol = ::GetProcAddress(user32, "EnableNonClientDpiScaling");
    if (symbol) {
        EnableNonClientDpiScaling enable;
        static_assert(sizeof enable == sizeof symbol);
        std::memcpy(&enable, &symbol, sizeof enable);
        enable(window);
    }
    ::FreeLibrary(user32);
}

} // namespace

int liveWin32WindowCount() {
    return g_liveWindows;
}
bool windowClassRegistered() {
    return g_classRegistered;
}

int scaleToDpi(int logical, double scaleFactor) {
    // 101 at a factor of 1.25 is 126.25 and gives 126.
    return static_cast<int>(logical * scaleFactor);
}

std::optional<bool> darkTitleBarPreference() {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (::RegGetValueW(HKEY_CURRENT_USER, personalizeKey, lightThemeValue, RRF_RT_REG_DWORD, nullptr, &value,
                       &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value == 0;
}

Win32Window::Win32Window() {
    ++g_liveWindows;
}

Win32Window::~Win32Window() {
    // Lowered before destroy(), which unregisters the class only at a count of zero. The derived
    // part is already gone here, so destroy() runs this class's empty onDestroy(); a subclass that
    // needs its own must call destroy() from its destructor.
    --g_liveWindows;
    destroy();
}

bool Win32Window::create(const std::wstring& title, LogicalPoint origin, LogicalSize size) {
    destroy();
    registerWindowClass();

    const POINT target{origin.x, origin.y};
    HMONITOR monitor = ::MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    // A monitor at 144 DPI gives 1.5, so a logical width of 1280 becomes 1920.
    const double scaleFactor = engineDpiForMonitor(monitor) / 96.0;

    // The last argument carries this object to WM_NCCREATE, which sets _window before the call
    // returns.
    HWND window = ::CreateWindowExW(0, windowClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
                                    scaleToDpi(origin.x, scaleFactor), scaleToDpi(origin.y, scaleFactor),
                                    scaleToDpi(size.width, scaleFactor), scaleToDpi(size.height, scaleFactor),
                                    nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (!window)
        return false;
    updateTheme(window);
    // On false, create() itself leaves the window in place; destroy() or another create() takes it
    // down.
    return onCreate();
}

// onDestroy() runs on each call, with or without a window: create() calls this first, and
// DestroyWindow() sends WM_DESTROY, whose handler calls it again. An override must tolerate the
// repeats.
void Win32Window::destroy() {
    onDestroy();
    if (_window) {
        HWND window = _window;
        _window = nullptr;
        ::DestroyWindow(window);
    }
    if (g_liveWindows == 0)
        unregisterWindowClass();
}

Win32Window* Win32Window::fromHandle(HWND window) {
    // Null for messages that arrive before WM_NCCREATE, which then go to DefWindowProcW.
    return reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK Win32Window::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        enableNonClientDpiScaling(window);
        if (auto* that = static_cast<Win32Window*>(create->lpCreateParams))
            that->_window = window;
    } else if (Win32Window* that = fromHandle(window)) {
        return that->messageHandler(window, message, wparam, lparam);
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_DESTROY:
        // When the system destroys the window itself, the handle is still set here; clearing it
        // keeps destroy() from calling DestroyWindow() again.
        _window = nullptr;
        destroy();
        if (_quitOnClose)
            ::PostQuitMessage(0);
        return 0;

    case WM_DPICHANGED: {
        // Windows suggests a rectangle suited to the new DPI; when taking it changes the size,
        // WM_SIZE refits the child.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }

    case WM_SIZE: {
        const RECT frame = clientArea();
        if (_child)
            ::MoveWindow(_child, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
                         TRUE);
        return 0;
    }

    case WM_ACTIVATE:
        if (_child)
            ::SetFocus(_child);
        return 0;

    case WM_DWMCOLORIZATIONCOLORCHANGED:
        updateTheme(window);
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

bool Win32Window::onCreate() {
    return true;
}

void Win32Window::onDestroy() {}

void Win32Window::setChildContent(HWND content) {
    _child = content;
    ::SetParent(content, _window);
    const RECT frame = clientArea();
    ::MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    ::SetFocus(_child);
}

RECT Win32Window::clientArea() const {
    RECT frame{};
    if (_window)
        ::GetClientRect(_window, &frame);
    return frame;
}

void Win32Window::updateTheme(HWND window) {
    const std::optional<bool> dark = darkTitleBarPreference();
    if (!dark)
        return;
    // The attribute is read as a four-byte BOOL. A failure to set it is ignored, and the title bar
    // then keeps its look.
    const BOOL value = *dark ? TRUE : FALSE;
    ::DwmSetWindowAttribute(window, darkModeWindowAttribute, &value, sizeof value);
}

} // namespace vostel::host::win
