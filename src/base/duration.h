#pragma once
// Durations in the short text form the program prints everywhere
// ("1.5s", "350ms", "2m3.25s", "1h0m0s"), and the parser for the same form.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovry {

std::string formatDuration(std::chrono::nanoseconds d);

template <class Rep, class Period>
std::string formatDuration(std::chrono::duration<Rep, Period> d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Accepts a sequence of decimal numbers with units ("1h2m3.5s", "-1.5ms",
// "300us"); a lone "0" is zero.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace ovry
