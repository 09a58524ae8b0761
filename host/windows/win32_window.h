// The host's base top-level window: class registration, DPI-aware creation, title-bar theme,
// child content sizing and focus. Everything here is plain Win32; EngineWindow adds the engine.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace vostel::host::win {

inline constexpr wchar_t windowClassName[] = L"VOSTEL_MAIL_WIN32_WINDOW";
inline constexpr wchar_t windowTitle[] = L"Vostel Mail";
inline constexpr int windowIconResource = 101;
// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
inline constexpr DWORD darkModeWindowAttribute = 20;

struct LogicalPoint {
    int x;
    int y;
};
struct LogicalSize {
    int width;
    int height;
};

// Logical pixels to physical: multiplied by the scale factor and truncated towards zero.
int scaleToDpi(int logical, double scaleFactor);

// The title-bar wish of the user: true for a dark title bar (AppsUseLightTheme is 0), false for any
// other value, nullopt when the DWORD cannot be read (then nothing is changed).
std::optional<bool> darkTitleBarPreference();

class Win32Window {
public:
    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the hidden top-level window; false if it or on-create failed.
    bool create(const std::wstring& title, LogicalPoint origin, LogicalSize size);
    void destroy();

    void setChildContent(HWND content);
    HWND handle() const { return _window; }
    HWND childContent() const { return _child; }
    // When set, destroying the window ends the thread's message loop.
    void setQuitOnClose(bool quit) { _quitOnClose = quit; }
    RECT clientArea() const;

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

protected:
    virtual LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool onCreate();
    virtual void onDestroy();

private:
    void updateTheme(HWND window);
    static Win32Window* fromHandle(HWND window);

    bool _quitOnClose = false;
    HWND _window = nullptr;
    HWND _child = nullptr;
};

// Windows of the class that are alive in this process, and whether the class is registered; for tests.
int liveWin32WindowCount();
bool windowClassRegistered();

} // namespace vostel::host::win
