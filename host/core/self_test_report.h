// The storage self-test's twelve check results and its one-line JSON report (shared by both hosts).
#pragma once

#include <array>
#include <string>

namespace vostel::host {

struct SelfTestChecks {
    // passed[0] is check 1, ..., passed[11] is check 12.
    std::array<bool, 12> passed{};

    bool allPassed() const;
};

// One line of ASCII JSON with a final line feed, keys in their fixed order, no spaces.
std::string selfTestReportLine(const SelfTestChecks& checks);

} // namespace vostel::host
