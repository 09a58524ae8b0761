// Start-up timing for benchmarks: with VOSTEL_STARTUP_TRACE=1 in the environment, each mark is one
// line on stderr, "vostel-trace <wall clock ms> <ms since the first mark> <what>". Off by default;
// a mark then costs one branch.
#pragma once

#include "engine_export.h"

namespace vostel::engine {

ENGINE_EXPORT bool startupTraceEnabled();
ENGINE_EXPORT void startupMark(const char* what);

} // namespace vostel::engine
