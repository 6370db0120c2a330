/*
 * Provides the logging helpers behind DebugLog: a process-wide default sink, the environment
 * switch, and time and speed formatting. DebugLog::write prefixes each line with the tag and the
 * local time, then passes it to the sink captured at construction.
 */
#include "congestion/debug_log.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace ovry::congestion {

void stderrLogSink(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

namespace {
LogSink& defaultSinkSlot() {
  // Function-local static, created on first use.
  static LogSink sink = stderrLogSink;
  return sink;
}
}  // namespace

// An empty function restores stderr, so the slot never holds an empty target.
void setDefaultLogSink(LogSink sink) { defaultSinkSlot() = sink ? std::move(sink) : LogSink(stderrLogSink); }

LogSink defaultLogSink() { return defaultSinkSlot(); }

bool envFlagEnabled(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::string localTimeOfDay() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  // Both calls fill the caller's tm instead of a shared static buffer.
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatSpeed(Bandwidth bitsPerSecond) {
  static constexpr std::array<const char*, 4> units{"bps", "Kbps", "Mbps", "Gbps"};
  double value = static_cast<double>(bitsPerSecond);
  std::size_t unit = 0;
  // 1,500,000 becomes 1500 Kbps and then 1.50 Mbps; values of 1e12 and above stay in Gbps.
  while (value > 1000 && unit + 1 < units.size()) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, units[unit]);
}

void DebugLog::write(std::string_view message) const {
  sink_(fmt::format("[{}] [{}] {}", tag_, localTimeOfDay(), message));
}

}  // namespace ovry::congestion
