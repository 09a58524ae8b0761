// Host-side helpers of the engine embedding shared by every engine form.
#include "engine_view_controller.h"

#include <shellscalingapi.h>

namespace vostel::host::win {

EngineProject engineProjectFor(const std::wstring& dataFolderName) {
    std::wstring executable(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, executable.data(), static_cast<DWORD>(executable.size()));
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
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : executable.substr(0, slash + 1);
    EngineProject project;
    project.dataFolder = folder + dataFolderName;
    project.assetsPath = project.dataFolder + L"\\assets";
    project.icuDataPath = project.dataFolder + L"\\icudtl.dat";
    project.applicationLibraryPath = project.dataFolder + L"\\app.so";
    return project;
}

unsigned systemDpiForMonitor(HMONITOR monitor) {
    UINT dpiX = 0, dpiY = 0;
    if (SUCCEEDED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) && dpiX > 0)
        return dpiX;
    const UINT system = ::GetDpiForSystem();
    return system > 0 ? system : 96;
}

} // namespace vostel::host::win
