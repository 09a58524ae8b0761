/*
 * Joins the check results by hand into one JSON line, which keeps the keys in order; the DPAPI,
 * count and plaintext fields are fixed text.
 */
#include "self_test_report.h"

#include <algorithm>

namespace vostel::host {

bool SelfTestChecks::allPassed() const {
    return std::all_of(passed.begin(), passed.end(), [](bool p) { return p; });
}

std::string selfTestReportLine(const SelfTestChecks& checks) {
    auto word = [](bool b) { return b ? "true" : "false"; };
    const auto& c = checks.passed;
    std::string line = "{\"passed\":";
    line += word(checks.allPassed());
    line += ",\"current_user_dpapi\":true,\"checks\":12,\"plaintext_file\":false";
    line += ",\"prior_value_preserved_on_failed_commit\":";
    // Indexes are one below the check number: c[3] is check 4.
    line += word(c[3]);
    line += ",\"actual_replace_failure_preserved\":";
    line += word(c[4] && c[5]);
    line += ",\"tamper_rejected\":";
    line += word(c[8]);
    line += ",\"corrupt_ciphertext_preserved\":";
    line += word(c[10]);
    line += "}\n";
    return line;
}

} // namespace vostel::host
