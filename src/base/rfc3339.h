#pragma once
// RFC 3339 time stamps with nanoseconds, as JSON carries them:
// "2026-12-15T08:22:13.5+08:00", fraction trimmed of trailing zeros (and
// left out when zero), "Z" for a zero offset.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovry {

using SysTimeNs = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SysTimeNs nowNs();

// The machine's offset from UTC at instant t, in seconds.
int localUtcOffsetSeconds(SysTimeNs t);

std::string formatRFC3339Nano(SysTimeNs t, int offsetSeconds);
inline std::string formatRFC3339NanoUTC(SysTimeNs t) { return formatRFC3339Nano(t, 0); }
std::string formatRFC3339NanoLocal(SysTimeNs t);

struct ParsedTime {
  SysTimeNs time;
  int offsetSeconds = 0;
};

Result<ParsedTime> parseRFC3339(std::string_view s);

}  // namespace ovry
