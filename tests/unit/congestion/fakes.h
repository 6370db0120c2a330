#pragma once
// Hand-driven clock and RTT statistics for the controller tests, plus a way
// to set the debug switches from inside a test.

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <optional>

#include "congestion/congestion_controller.h"

namespace ovry::congestion::testing {

// Well after the epoch, which means "unset".
inline constexpr TimePoint testStart = TimePoint{} + std::chrono::seconds(1000);

class FakeClock final : public Clock {
 public:
  TimePoint now() const override { return t; }
  TimePoint t = testStart;
};

class FakeRttStats final : public RTTStatsProvider {
 public:
  Duration SmoothedRTT() const override { return smoothed; }
  Duration MinRTT() const override { return min; }
  void addSample(Duration rtt) {
    if (min == Duration::zero() || rtt < min) min = rtt;
    smoothed = smoothed == Duration::zero() ? rtt : (smoothed * 7 + rtt) / 8;
  }
  Duration smoothed{0};
  Duration min{0};
};

// Splits "[Tag] [hh:mm:ss] message" and returns the message, or nothing when
// the line does not have that form.
inline std::optional<std::string> debugMessage(std::string_view line, std::string_view tag) {
  const std::string head = "[" + std::string(tag) + "] [";
  if (line.substr(0, head.size()) != head || line.size() < head.size() + 10) return std::nullopt;
  const std::string_view clock = line.substr(head.size(), 8);
  for (std::size_t i = 0; i < clock.size(); ++i) {
    const bool ok = (i == 2 || i == 5) ? clock[i] == ':' : std::isdigit(static_cast<unsigned char>(clock[i])) != 0;
    if (!ok) return std::nullopt;
  }
  if (line.substr(head.size() + 8, 2) != "] ") return std::nullopt;
  return std::string(line.substr(head.size() + 10));
}

inline void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Sets a variable for the lifetime of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setEnv(name, value);
  }
  ~ScopedEnv() { setEnv(name_.c_str(), had_ ? old_.c_str() : nullptr); }

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace ovry::congestion::testing
