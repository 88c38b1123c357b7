// Local-time RFC 3339 texts in the three forms the agent writes: log files (milliseconds), log entries
// (up to nine fraction digits, trailing zeros dropped) and reports (whole seconds). A zero offset is "Z".
#pragma once

#include <chrono>
#include <string>

namespace qm::base {

using SysTime = std::chrono::system_clock::time_point;

std::string RFC3339Millis(SysTime t);
std::string RFC3339Nano(SysTime t);
std::string RFC3339Seconds(SysTime t);

// The same, in UTC (rotated log file names).
std::string UTCStamp(SysTime t);

// Current Unix time in whole milliseconds.
int64_t NowMillis();

}  // namespace qm::base
