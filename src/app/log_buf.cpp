/*
 * Keeps log lines in a fixed-size ring guarded by one mutex. Add appends until maxLines_ lines
 * exist, then overwrites the oldest slot and advances start_. Snapshot copies lines oldest first,
 * optionally only the newer ones. sink hands components a callback that shares ownership of the
 * buffer, and logSnapshotJson turns a snapshot into an array or null.
 */
#include "app/log_buf.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace ovry::app {

boost::json::value LogEntry::toJson() const {
  boost::json::object o;
  o["t"] = formatRFC3339NanoLocal(Time);
  o["m"] = Msg;
  return o;
}

LogBuf::LogBuf(std::size_t maxLines) : maxLines_(maxLines) {}

std::shared_ptr<LogBuf> NewLogBuf(std::size_t max) { return std::make_shared<LogBuf>(max); }

void LogBuf::Add(std::string msg) {
  LogEntry e{nowNs(), std::move(msg)};
  std::lock_guard lock(mu_);
  // With a bound of zero nothing is stored, so count_ stays 0 and Snapshot never reaches its
  // modulo by maxLines_.
  if (maxLines_ == 0) return;
  // Grow up to the bound, then overwrite the oldest in place: dropping a line
  // moves only the start, never the other lines.
  if (ring_.size() < maxLines_) {
    ring_.push_back(std::move(e));
    ++count_;
    return;
  }
  ring_[start_] = std::move(e);
  start_ = (start_ + 1) % maxLines_;
}

std::optional<std::vector<LogEntry>> LogBuf::Snapshot(std::optional<SysTimeNs> since) const {
  std::lock_guard lock(mu_);
  std::vector<LogEntry> out;
  // A filtered result's size is unknown, so only the unfiltered copy reserves.
  out.reserve(since ? 0 : count_);
  for (std::size_t i = 0; i < count_; ++i) {
    const LogEntry& e = ring_[(start_ + i) % maxLines_];
    if (!since || e.Time > *since) out.push_back(e);
  }
  if (since && out.empty()) return std::nullopt;
  return out;
}

std::function<void(std::string)> LogBuf::sink() {
  return [self = shared_from_this()](std::string msg) { self->Add(std::move(msg)); };
}

boost::json::value logSnapshotJson(const std::optional<std::vector<LogEntry>>& lines) {
  if (!lines) return nullptr;
  boost::json::array a;
  a.reserve(lines->size());
  for (const auto& e : *lines) a.push_back(e.toJson());
  return a;
}

}  // namespace ovry::app
