/*
 * Writes timed start-up marks to stderr if the environment switch was on at the first check, whose
 * answer is then kept.
 */
#include "startup_trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vostel::engine {

namespace {

template <typename Clock> long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

} // namespace

bool startupTraceEnabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("VOSTEL_STARTUP_TRACE");
        return v && v[0] == '1';
    }();
    return enabled;
}

void startupMark(const char* what) {
    if (!startupTraceEnabled())
        return;
    using std::chrono::steady_clock, std::chrono::system_clock;
    // Set by the first mark that gets this far and measured on the steady clock, so wall clock
    // changes do not distort elapsed times.
    static const long long first = nowMs<steady_clock>();
    std::fprintf(stderr, "vostel-trace %lld %lld %s\n", nowMs<system_clock>(), nowMs<steady_clock>() - first,
                 what);
    std::fflush(stderr);
}

} // namespace vostel::engine
