// Strict conversions between the system's UTF-16 and the UTF-8 the application and channel use.
// Invalid input is an error (nullopt), never replaced with U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vostel::host::win {

// Longest command-line argument converted; longer ones are converted over their first units only.
inline constexpr std::size_t maxArgumentUnits = 32767;

std::optional<std::string> utf16ToUtf8(std::wstring_view text);
std::optional<std::wstring> utf8ToUtf16(std::string_view text);

// One command-line argument as bytes for the shared start plan: at most its first
// `maxArgumentUnits` code units, in UTF-8 when the text is valid UTF-16. An unpaired surrogate is
// kept as its three-byte form, which is not valid UTF-8, so the plan still sees that the argument
// was broken (it then becomes an empty argument, or refuses a broken self-test switch).
std::string rawArgument(std::wstring_view argument);

} // namespace vostel::host::win
