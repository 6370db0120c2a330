#pragma once
// The program's only log: a bounded in-memory list of time-stamped lines
// that every component writes to and the dashboard reads incrementally.
// Safe from any thread; adding is cheap enough for connection paths.

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/rfc3339.h"

namespace ovry::app {

struct LogEntry {
  SysTimeNs Time;   // when the line was added
  std::string Msg;  // exactly as given, no prefix or line feed added

  // {"t": RFC 3339 local time with nanoseconds, "m": message}
  boost::json::value toJson() const;
  bool operator==(const LogEntry&) const = default;
};

class LogBuf : public std::enable_shared_from_this<LogBuf> {
 public:
  // Use NewLogBuf; public only for make_shared.
  explicit LogBuf(std::size_t maxLines);
  LogBuf(const LogBuf&) = delete;
  LogBuf& operator=(const LogBuf&) = delete;

  void Add(std::string msg);

  // {fmt} syntax; formatted before the lock is taken.
  template <class... Args>
  void Addf(fmt::format_string<Args...> f, Args&&... args) {
    Add(fmt::format(f, std::forward<Args>(args)...));
  }

  // Without since: every line, oldest first ([] when there are none). With
  // since: only lines strictly later than it, or nullopt when there are none,
  // which the API tells apart from [] (null versus empty list).
  std::optional<std::vector<LogEntry>> Snapshot(std::optional<SysTimeNs> since = std::nullopt) const;

  // Add as a plain function, for the components' log sinks; keeps the
  // buffer alive.
  std::function<void(std::string)> sink();

  std::size_t maxLines() const { return maxLines_; }

 private:
  mutable std::mutex mu_;
  // Ring: ring_[(start_ + i) % maxLines_] is the i-th oldest of count_ lines.
  std::vector<LogEntry> ring_;
  std::size_t start_ = 0;
  std::size_t count_ = 0;
  const std::size_t maxLines_;
};

// The program's buffer keeps 500 lines.
inline constexpr std::size_t kLogLines = 500;

std::shared_ptr<LogBuf> NewLogBuf(std::size_t max);

// A snapshot as the API writes it: an array, or null for "nothing newer".
boost::json::value logSnapshotJson(const std::optional<std::vector<LogEntry>>& lines);

}  // namespace ovry::app
