/*
 * Sorts the raw command line into a start plan. A first pass looks only for the self-test switch
 * and returns at the first match, leaving the plan's arguments empty. Without a match, a second
 * pass copies the arguments, using the same UTF-8 check.
 */
#include "start_arguments.h"

namespace vostel::host {

bool validUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        // A sequence needs extra + 1 bytes; a cut-off E2 82 has 2 left with extra 2 and is refused
        // before p[2] is read.
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // C0 80 decodes to 0, below its minimum 0x80, so it is refused as overlong.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

StartPlan planStart(const std::vector<std::string>& raw) {
    StartPlan plan;
    for (const std::string& arg : raw) {
        if (std::string_view(arg).starts_with(selfTestSwitch)) {
            std::string rest = arg.substr(selfTestSwitch.size());
            if (rest.empty() || !validUtf8(rest)) {
                plan.mode = StartPlan::Mode::InvalidSelfTest;
            } else {
                plan.mode = StartPlan::Mode::SelfTest;
                plan.selfTestReport = std::move(rest);
            }
            return plan;
        }
    }
    plan.arguments.reserve(raw.size());
    // An empty string keeps the later arguments at their positions.
    for (const std::string& arg : raw)
        plan.arguments.push_back(validUtf8(arg) ? arg : std::string());
    return plan;
}

} // namespace vostel::host
