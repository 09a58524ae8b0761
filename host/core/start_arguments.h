// What the command line asks the host to do, and the host's exit codes. Plain C++ so both hosts
// share the rules: the self-test switch wins wherever it stands, arguments reach the application as
// UTF-8 and text that is not valid UTF-8 becomes an empty argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vostel::host {

inline constexpr std::string_view selfTestSwitch = "--vostel-dpapi-self-test=";

// Exit codes of the host process.
inline constexpr int exitSuccess = 0; // window closed, self-test passed, or another instance runs
inline constexpr int exitFailure = 1; // start-up failed, or the self-test failed or could not run

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view text);

struct StartPlan {
    enum class Mode {
        Normal,          // single instance, window, application
        SelfTest,        // run the storage self-test with `selfTestReport`
        InvalidSelfTest, // the switch is present but its parameter is empty or not UTF-8: exit 1
    };
    Mode mode = Mode::Normal;
    std::string selfTestReport;
    std::vector<std::string> arguments; // for the application, in order; invalid text made empty
};

// `raw` holds the arguments after the program name exactly as the system gave them. The switch is
// looked for on the raw bytes, so a parameter that is not UTF-8 is refused instead of silently
// turning the whole argument into an empty one and starting the window.
StartPlan planStart(const std::vector<std::string>& raw);

} // namespace vostel::host
