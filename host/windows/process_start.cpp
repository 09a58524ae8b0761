/*
 * Brings the host process up and runs it to its end. runHost plans the start from the command
 * line, then either runs the secret storage self-test and returns its result, or takes a mutex
 * named after the user's SID, opens the main window and pumps messages. The self-test branch comes
 * before the lock, so it also works beside a running instance. The window holds a reference to the
 * secret files, which are therefore declared before it and live longer.
 */
#include "process_start.h"

#include "core/start_arguments.h"
#include "engine_view_controller.h"
#include "engine_window.h"
#include "scoped.h"
#include "secret_file_store.h"
#include "secret_self_test.h"
#include "text_conversion.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <cstdio>
#include <iostream>

namespace vostel::host::win {

namespace {

constexpr LogicalPoint windowOrigin{80, 60};
constexpr LogicalSize windowSize{1440, 940};
constexpr DWORD maxTokenUserBytes = 65536;

// Output of a program started from a console goes there; under a debugger a console of its own
// is made. Neither outcome stops start-up.
void attachConsole() {
    if (::AttachConsole(ATTACH_PARENT_PROCESS) || !::IsDebuggerPresent())
        return;
    if (!::AllocConsole())
        return;
    FILE* unused = nullptr;
    if (::freopen_s(&unused, "CONOUT$", "w", stdout) != 0)
        ::_dup2(::_fileno(stdout), 1);
    if (::freopen_s(&unused, "CONOUT$", "w", stderr) != 0)
        ::_dup2(::_fileno(stdout), 2);
    std::ios::sync_with_stdio();
    resyncEngineOutputStreams();
}

// CoInitializeEx also succeeds with S_FALSE when the thread already has the apartment, and each
// success needs one CoUninitialize. Clearing the flag lets runHost close COM early without the
// destructor doing it twice.
class ComApartment {
public:
    ComApartment() : _initialized(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~ComApartment() { uninitialize(); }
    void uninitialize() {
        if (_initialized)
            ::CoUninitialize();
        _initialized = false;
    }

private:
    bool _initialized;
};

// With the title left null the window is matched by class alone. If the first instance has no
// window yet, nothing happens.
void restoreRunningInstance() {
    if (HWND running = ::FindWindowW(windowClassName, nullptr)) {
        ::ShowWindow(running, SW_RESTORE);
        ::SetForegroundWindow(running);
    }
}

} // namespace

int runSelfTestSwitch(const std::string& parameter) {
    std::optional<std::wstring> reportPath = utf8ToUtf16(parameter);
    if (parameter.empty() || !reportPath || reportPath->empty())
        return exitFailure;
    SecretFileStore store;
    return runSecretStorageSelfTest(*reportPath, store);
}

std::vector<std::string> commandLineArguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!argv)
        return arguments;
    // argv[0] is the program name.
    for (int i = 1; i < count; ++i)
        arguments.push_back(rawArgument(argv[i]));
    ::LocalFree(argv);
    return arguments;
}

std::optional<std::wstring> currentUserSid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
        return std::nullopt;
    UniqueHandle token(raw);
    // The first query is made only for the size, so its result is ignored. A size left at 0 or
    // above the cap is refused before the buffer is allocated.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size < 1 || size > maxTokenUserBytes)
        return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::nullopt;
    // The SID pointer in TOKEN_USER leads into `buffer`, so the buffer must stay alive and
    // unchanged until the text is made.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &text) || !text)
        return std::nullopt;
    LocalMemory owned;
    owned.adopt(text, 0);
    return std::wstring(text);
}

int runHost() {
    attachConsole();
    ComApartment com;

    // Each argument converted strictly; one that is not valid text reaches the application empty.
    const StartPlan plan = planStart(commandLineArguments());
    if (plan.mode == StartPlan::Mode::InvalidSelfTest) {
        com.uninitialize();
        return exitFailure;
    }
    if (plan.mode == StartPlan::Mode::SelfTest) {
        const int result = runSelfTestSwitch(plan.selfTestReport);
        com.uninitialize();
        return result;
    }

    const std::optional<std::wstring> sid = currentUserSid();
    if (!sid)
        return exitFailure;

    // Per logon session ("Local\") and per user (the SID).
    const std::wstring lockName = std::wstring(singleInstanceLockPrefix) + *sid;
    UniqueHandle lock(::CreateMutexW(nullptr, TRUE, lockName.c_str()));
    if (!lock)
        return exitFailure;
    // CreateMutexW returns a valid handle for an existing mutex too, and only the last error tells
    // the two cases apart, so no other system call may come in between. The second start does not
    // own the mutex and closes its handle without ReleaseMutex.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        // The running instance comes to the front; this start's arguments are not used.
        restoreRunningInstance();
        lock.reset();
        return exitSuccess;
    }

    ::SetCurrentProcessExplicitAppUserModelID(applicationUserModelId);

    EngineProject project = engineProjectFor(engineDataFolder);
    project.entrypointArguments = plan.arguments;

    SecretFileStore store;
    ChannelSecretFiles files(store);
    auto window = std::make_unique<EngineWindow>(std::move(project), files);
    if (!window->create(windowTitle, windowOrigin, windowSize)) {
        lock.reset();
        com.uninitialize();
        window.reset();
        return exitFailure;
    }
    window->setQuitOnClose(true);

    MSG message;
    // GetMessageW gives 0 for WM_QUIT and -1 on error; the comparison ends the loop on both.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }

    com.uninitialize();
    ::ReleaseMutex(lock.get());
    lock.reset();
    window.reset();
    return exitSuccess;
}

} // namespace vostel::host::win
