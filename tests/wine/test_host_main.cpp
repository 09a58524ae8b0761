// vostel_mail with the stand-in engine, for Wine tests. Before the host starts, it watches what the
// host asks of the system — window creation (a CBT hook), the title-bar attribute and the application
// identity (their import entries) — and logs it, then runs the unchanged start-up.
#include "process_start.h"
#include "test_log.h"
#include "win32_window.h"

#include <windows.h>

#include <dwmapi.h>
#include <shobjidl.h>

#include <cstring>
#include <string>

namespace {

using vostel::test::wine::hex;
using vostel::test::wine::logFact;

// The real functions, filled in by watch() before the host starts. If an import is not found its
// pointer stays null, but then the watcher was not installed either and nothing calls through it.
decltype(&::DwmSetWindowAttribute) g_dwmSetWindowAttribute = nullptr;
decltype(&::SetCurrentProcessExplicitAppUserModelID) g_setAppUserModelId = nullptr;

std::string utf8(const wchar_t* text) {
    std::string out;
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator: "Mail" gives 5 and the string is sized to 4, with the
    // second call writing its terminator over the string's own. 1 means empty text and 0 a
    // failure; both return an empty string.
    if (n > 1) {
        out.resize(static_cast<std::size_t>(n - 1));
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    }
    return out;
}

// The buffer starts zeroed, so a failed lookup compares as an empty name and gives false.
bool isMainWindowClass(HWND window) {
    wchar_t name[64] = {};
    ::GetClassNameW(window, name, 64);
    return std::wcscmp(name, vostel::host::win::windowClassName) == 0;
}

// Reads the value only if its size is that of a BOOL; anything else is logged as -1. Attribute 20
// set to TRUE on the main window gives "20:1:4:main". The call is then forwarded and the real
// result returned.
HRESULT WINAPI watchedDwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
    long long v = -1;
    if (value && size == sizeof(BOOL))
        v = *static_cast<const BOOL*>(value);
    logFact("dwm_attribute", std::to_string(attribute) + ":" + std::to_string(v) + ":" +
                                 std::to_string(size) + (isMainWindowClass(window) ? ":main" : ":other"));
    return g_dwmSetWindowAttribute(window, attribute, value, size);
}

HRESULT WINAPI watchedSetAppUserModelId(PCWSTR id) {
    logFact("app_user_model_id", utf8(id));
    return g_setAppUserModelId(id);
}

// Sees the position, size and styles as the host requested them, before the window exists. It only
// observes: every code goes on to the next hook, whose result is returned, since a nonzero answer
// here would prevent the window.
LRESULT CALLBACK cbtProc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_CREATEWND) {
        const auto* create = reinterpret_cast<CBT_CREATEWNDW*>(lparam)->lpcs;
        // The class may be given as an atom, a number up to 0xffff in place of a pointer.
        // Comparing that as text would read an invalid address.
        const bool named = reinterpret_cast<ULONG_PTR>(create->lpszClass) > 0xffff;
        if (named && std::wcscmp(create->lpszClass, vostel::host::win::windowClassName) == 0) {
            logFact("create_window", std::to_string(create->x) + "," + std::to_string(create->y) + "," +
                                         std::to_string(create->cx) + "," + std::to_string(create->cy));
            // The style is a signed LONG. Going through DWORD keeps a set top bit from turning
            // negative: 0x80000000 is logged as 2147483648.
            logFact("create_style", static_cast<long long>(static_cast<DWORD>(create->style)));
            // The system adds the edge style to every captioned window itself.
            logFact("create_ex_style", static_cast<long long>(create->dwExStyle & ~WS_EX_WINDOWEDGE));
            logFact("create_title", hex(utf8(create->lpszName ? create->lpszName : L"")));
            logFact("create_parent", create->hwndParent ? 1 : 0);
        }
    }
    return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

// Points this executable's import of `dll`!`function` at `replacement`; returns the original.
void* patchImport(const char* dll, const char* function, void* replacement) {
    // Offsets in the image headers are relative to the load address, so each is added to base.
    // Only calls through this executable's own import table are redirected; other modules and
    // GetProcAddress still reach the original.
    auto* base = reinterpret_cast<unsigned char*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress)
        return nullptr;
    for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); desc->Name;
         ++desc) {
        // DLL names are compared without regard to case, function names below exactly.
        if (::lstrcmpiA(reinterpret_cast<const char*>(base + desc->Name), dll) != 0)
            continue;
        // Two parallel arrays: the first still holds the names, while the loader has overwritten
        // the second with the real addresses. The index of a name therefore finds the slot to
        // change. A zero entry ends the list.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // Imports by ordinal carry no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0)
                continue;
            // The import table may lie in read-only memory, so the slot is made writable for the
            // swap and then gets its former protection back.
            DWORD old = 0;
            ::VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
            void* original = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            ::VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
            return original;
        }
    }
    return nullptr;
}

template <typename F> void watch(const char* dll, const char* function, F replacement, F& original) {
    void* previous = patchImport(dll, function, reinterpret_cast<void*>(replacement));
    // Copies the bits because the function pointer's type differs from void*; both have the same
    // size on Windows.
    std::memcpy(&original, &previous, sizeof original);
    if (!original)
        logFact("watch_failed", function);
}

} // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Both watchers and the hook must be in place before runHost(), or the host's early calls
    // would go unlogged.
    watch("dwmapi.dll", "DwmSetWindowAttribute", &watchedDwmSetWindowAttribute, g_dwmSetWindowAttribute);
    watch("shell32.dll", "SetCurrentProcessExplicitAppUserModelID", &watchedSetAppUserModelId,
          g_setAppUserModelId);
    // Limited to this thread, so windows created on other threads are not seen. The procedure lies
    // in this process, so no module handle is needed. If the hook fails, the host still runs, only
    // without the "create_" facts.
    HHOOK hook = ::SetWindowsHookExW(WH_CBT, cbtProc, nullptr, ::GetCurrentThreadId());
    const int code = vostel::host::win::runHost();
    if (hook)
        ::UnhookWindowsHookEx(hook);
    logFact("exit_code", code);
    return code;
}
