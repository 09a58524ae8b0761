// The secret key rule, checked on the UTF-8 bytes: 1-160 bytes of A-Z a-z 0-9 . _ -, not "." or "..".
// The key is the only name that reaches the file system.
#pragma once

#include <cstddef>
#include <string_view>

namespace vostel::host {

inline constexpr std::size_t maxSecretKeyBytes = 160;
inline constexpr std::size_t maxSecretValueBytes = 524288;

constexpr bool validSecretKey(std::string_view key) {
    if (key.empty() || key.size() > maxSecretKeyBytes || key == "." || key == "..")
        return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace vostel::host
