/*
 * Turns text between UTF-16 and UTF-8 through the Windows conversion calls, giving up with nullopt
 * where the input is malformed. Both directions work in two passes, one to measure the result and
 * one to fill a string of that size. rawArgument() tries the strict path first and encodes by hand
 * only when that refuses.
 */
#include "text_conversion.h"

#include <windows.h>

#include <climits>

namespace vostel::host::win {

std::optional<std::string> utf16ToUtf8(std::wstring_view text) {
    // The Windows call reports a length of zero as an error, so empty text gets its empty result
    // here.
    if (text.empty())
        return std::string();
    // The Windows call takes its length as an int, so a longer text is turned away before the cast
    // could change its size.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    const int units = static_cast<int>(text.size());
    const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, nullptr, 0,
                                            nullptr, nullptr);
    if (bytes <= 0)
        return std::nullopt;
    std::string out(static_cast<std::size_t>(bytes), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, out.data(), bytes, nullptr,
                              nullptr) != bytes)
        return std::nullopt;
    return out;
}

std::optional<std::wstring> utf8ToUtf16(std::string_view text) {
    if (text.empty())
        return std::wstring();
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    const int bytes = static_cast<int>(text.size());
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, nullptr, 0);
    if (units <= 0)
        return std::nullopt;
    std::wstring out(static_cast<std::size_t>(units), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, out.data(), units) != units)
        return std::nullopt;
    return out;
}

std::string rawArgument(std::wstring_view argument) {
    // The cut may fall between the halves of a surrogate pair; the strict conversion then refuses
    // the text and the loop below keeps the lone half.
    if (argument.size() > maxArgumentUnits)
        argument = argument.substr(0, maxArgumentUnits);
    if (std::optional<std::string> utf8 = utf16ToUtf8(argument))
        return *utf8;
    std::string out;
    out.reserve(argument.size() * 3);
    const auto put = [&out](char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (std::size_t i = 0; i < argument.size(); ++i) {
        const char32_t unit = static_cast<char16_t>(argument[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < argument.size()) {
            const char32_t next = static_cast<char16_t>(argument[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the second unit is
                // then skipped.
                put(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        // A lone D800 lands in the three-byte branch and becomes ED A0 80.
        put(unit);
    }
    return out;
}

} // namespace vostel::host::win
