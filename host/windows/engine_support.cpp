// Host-side helpers of the engine embedding shared by every engine form.
#include "engine_view_controller.h"

#include <shellscalingapi.h>

#include <cstring>

namespace vostel::host::win {

EngineProject engineProjectFor(const std::wstring& dataFolderName) {
    std::wstring executable(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, executable.data(), static_cast<DWORD>(executable.size()));
        if (n == 0) {
            executable.clear();
            break;
        }
        if (n < executable.size()) {
            executable.resize(n);
            break;
        }
        executable.resize(executable.size() * 2);
    }
    const std::size_t slash = executable.find_last_of(L"\\/");
    const std::wstring folder =
        slash == std::wstring::npos ? std::wstring() : executable.substr(0, slash + 1);
    EngineProject project;
    project.dataFolder = folder + dataFolderName;
    project.assetsPath = project.dataFolder + L"\\assets";
    project.icuDataPath = project.dataFolder + L"\\icudtl.dat";
    project.applicationLibraryPath = project.dataFolder + L"\\app.so";
    return project;
}

unsigned systemDpiForMonitor(HMONITOR monitor) {
    // Looked up at run time so that nothing else is imported from Shcore.dll: its import library
    // also carries functions whose documented home is Shell32.dll.
    UINT dpiX = 0, dpiY = 0;
    if (HMODULE shcore = ::LoadLibraryW(L"Shcore.dll")) {
        using GetDpiForMonitor = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);
        FARPROC symbol = ::GetProcAddress(shcore, "GetDpiForMonitor");
        GetDpiForMonitor query = nullptr;
        static_assert(sizeof query == sizeof symbol);
        std::memcpy(&query, &symbol, sizeof query);
        const bool ok = query && SUCCEEDED(query(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) && dpiX > 0;
        ::FreeLibrary(shcore);
        if (ok)
            return dpiX;
    }
    const UINT system = ::GetDpiForSystem();
    return system > 0 ? system : 96;
}

} // namespace vostel::host::win
