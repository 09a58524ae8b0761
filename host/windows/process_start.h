// Process start of vostel_mail on Windows: console, COM, arguments, the self-test switch, the
// per-user single-instance lock, the application identity, the main window and the message loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vostel::host::win {

inline constexpr wchar_t applicationUserModelId[] = L"Vostel.Mail.Desktop";
inline constexpr wchar_t singleInstanceLockPrefix[] = L"Local\\Vostel.Mail.Desktop.";
inline constexpr wchar_t engineDataFolder[] = L"data";

// The process's arguments without the program name, as the system splits them, each in the form
// rawArgument gives (UTF-8 when valid).
std::vector<std::string> commandLineArguments();

// The current user's security identifier in its S-1-... form; nullopt when it cannot be read.
std::optional<std::wstring> currentUserSid();

// The self-test selected by the switch: `parameter` is the text after it (UTF-8). Empty or invalid
// text ends with 1 before the test starts; otherwise the self-test's result.
int runSelfTestSwitch(const std::string& parameter);

// Runs the whole start-up and returns the process exit code.
int runHost();

} // namespace vostel::host::win
