/*
 * Carries facts between processes through a plain text file. Each logFact call opens, appends and
 * closes, so no handle is kept between calls and readFacts can parse the file while it still
 * grows. Nothing is escaped: a key must not contain '=' and neither part may contain a newline,
 * which is why hex exists.
 */
#include "test_log.h"

#include "test_files.h"

#include <windows.h>

namespace vostel::test::wine {

std::string environment(const wchar_t* name) {
    wchar_t buffer[2048];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 2048);
    // With too small a buffer the call returns the size it needs, so 2048 or more means nothing
    // usable was copied. Unset, empty and overlong variables all give an empty string.
    if (n == 0 || n >= 2048)
        return {};
    std::string out;
    for (DWORD i = 0; i < n; ++i)
        out += static_cast<char>(buffer[i] < 0x80 ? buffer[i] : '?');
    return out;
}

std::string narrow(const std::wstring& ascii) {
    std::string out;
    for (wchar_t c : ascii)
        out += static_cast<char>(c < 0x80 ? c : '?');
    return out;
}

void logFact(std::string_view key, std::string_view value) {
    wchar_t path[1024];
    const DWORD n = ::GetEnvironmentVariableW(testLogVariable, path, 1024);
    if (n == 0 || n >= 1024)
        return;
    // Append access without general write access puts each write at the current end of the file,
    // so several processes can log to it without overwriting each other.
    HANDLE file =
        ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    // The line is built in full first so that it goes out in a single write.
    std::string line(key);
    line += '=';
    line += value;
    line += '\n';
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
}

void logFact(std::string_view key, long long value) {
    logFact(key, std::to_string(value));
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps both indexes within 0 to 15: byte 0xaf gives 10 and 15, so "af". A
    // signed char would make the shift negative from 0x80 on.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Facts readFacts(const std::wstring& path) {
    Facts facts;
    const std::string text = fileBytes(path).value_or(std::string());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break; // a line still being written
        const std::string line = text.substr(start, end - start);
        // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". Lines without
        // one are skipped.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            facts.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        start = end + 1;
    }
    return facts;
}

std::vector<std::string> values(const Facts& facts, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& [k, v] : facts)
        if (k == key)
            out.push_back(v);
    return out;
}

std::string value(const Facts& facts, std::string_view key) {
    const std::vector<std::string> all = values(facts, key);
    if (all.empty())
        return "(missing)";
    if (all.size() > 1)
        return "(several)";
    return all.front();
}

} // namespace vostel::test::wine
