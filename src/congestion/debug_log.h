#pragma once
// Debug lines of the congestion controllers: switched on per controller by an
// environment variable read once at creation, written as "[Tag] [hh:mm:ss] msg"
// to a log sink (standard error unless the owner installs another).

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "congestion/congestion_controller.h"

namespace ovry::congestion {

using LogSink = std::function<void(std::string_view line)>;

// Writes the line and a line break to standard error.
void stderrLogSink(std::string_view line);

// The sink that controllers created from now on write to (standard error
// until set). Set it once at start-up, before connections exist.
void setDefaultLogSink(LogSink sink);
LogSink defaultLogSink();

// True when the variable is set to one of "1", "t", "T", "TRUE", "true", "True".
bool envFlagEnabled(const char* name);

// Local time of day as "hh:mm:ss".
std::string localTimeOfDay();

// "%.2f %s" with bps, Kbps, Mbps or Gbps: divides by 1000 while the value
// exceeds 1000 and a larger unit exists.
std::string formatSpeed(Bandwidth bitsPerSecond);

class DebugLog {
 public:
  DebugLog(std::string_view tag, const char* envName)
      : tag_(tag), enabled_(envFlagEnabled(envName)), sink_(defaultLogSink()) {}

  bool enabled() const { return enabled_; }
  void setEnabled(bool on) { enabled_ = on; }
  void setSink(LogSink sink) { sink_ = sink ? std::move(sink) : LogSink(stderrLogSink); }

  template <class... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled_) return;
    write(fmt::format(format, std::forward<Args>(args)...));
  }

  // Unconditional: for internal errors that must be seen even with debug off.
  void write(std::string_view message) const;

 private:
  std::string tag_;
  bool enabled_;
  LogSink sink_;
};

}  // namespace ovry::congestion
