// Facts the test host writes while it runs ("key=value" lines in the file named by VOSTEL_TEST_LOG)
// and the driver reads back. Values that may hold any bytes are written as hex.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostel::test::wine {

inline constexpr wchar_t testLogVariable[] = L"VOSTEL_TEST_LOG";
inline constexpr wchar_t testAppVariable[] = L"VOSTEL_TEST_APP";
inline constexpr wchar_t testEngineVariable[] = L"VOSTEL_TEST_ENGINE";

// Appends one line; does nothing when VOSTEL_TEST_LOG is not set.
void logFact(std::string_view key, std::string_view value);
void logFact(std::string_view key, long long value);

std::string hex(std::string_view bytes);
std::string environment(const wchar_t* name);
std::string narrow(const std::wstring& ascii);

using Facts = std::vector<std::pair<std::string, std::string>>;
Facts readFacts(const std::wstring& path);
// All values of `key`, in order.
std::vector<std::string> values(const Facts& facts, std::string_view key);
// The one value of `key`; "(missing)" or "(several)" otherwise.
std::string value(const Facts& facts, std::string_view key);

} // namespace vostel::test::wine
