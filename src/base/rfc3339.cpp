/*
 * Gets the current time and the local UTC offset, and formats and parses RFC 3339 timestamps with
 * nanoseconds. The formatter shifts the instant by an offset in seconds and prints that local wall
 * time with the offset suffix. formatRFC3339NanoLocal supplies the offset from
 * localUtcOffsetSeconds, and the parser returns both the UTC instant and the offset it read.
 */
#include "base/rfc3339.h"

#include <ctime>

#include <fmt/format.h>

namespace ovry {

using namespace std::chrono;

SysTimeNs nowNs() { return time_point_cast<nanoseconds>(system_clock::now()); }

int localUtcOffsetSeconds(SysTimeNs t) {
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm local{};
  std::tm utc{};
#ifdef _WIN32
  // A failed conversion yields offset 0, which the formatter prints as Z.
  if (localtime_s(&local, &secs) != 0 || gmtime_s(&utc, &secs) != 0) return 0;
#else
  if (!localtime_r(&secs, &local) || !gmtime_r(&secs, &utc)) return 0;
#endif
  // Difference between the two broken-down forms of the same instant.
  auto toDays = [](const std::tm& tm) {
    return sys_days(year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                    day{static_cast<unsigned>(tm.tm_mday)});
  };
  auto asSeconds = [&](const std::tm& tm) {
    return toDays(tm).time_since_epoch().count() * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL +
           tm.tm_sec;
  };
  // Example: local 02:00 and UTC 00:00 on the same date differ by 7200 seconds; across midnight
  // the day counts carry the difference.
  return static_cast<int>(asSeconds(local) - asSeconds(utc));
}

std::string formatRFC3339Nano(SysTimeNs t, int offsetSeconds) {
  SysTimeNs local = t + seconds(offsetSeconds);
  auto dayPoint = floor<days>(local);
  year_month_day ymd(dayPoint);
  auto inDay = local - dayPoint;
  auto h = duration_cast<hours>(inDay);
  auto m = duration_cast<minutes>(inDay - h);
  auto s = duration_cast<seconds>(inDay - h - m);
  int64_t ns = (inDay - h - m - s).count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  if (ns != 0) {
    // Nine-digit fraction with trailing zeros cut: 120000000 ns prints as ".12".
    std::string frac = fmt::format("{:09d}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    // Only hours and minutes are printed; any seconds in the offset are dropped from the suffix.
    out += fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string formatRFC3339NanoLocal(SysTimeNs t) { return formatRFC3339Nano(t, localUtcOffsetSeconds(t)); }

Result<ParsedTime> parseRFC3339(std::string_view s) {
  const std::string orig(s);
  auto bad = [&] { return errorf("parsing time \"{}\": not an RFC 3339 time", orig); };
  size_t pos = 0;
  auto num = [&](size_t width, int& out) {
    if (pos + width > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += width;
    out = v;
    return true;
  };
  auto lit = [&](char c) {
    // A lowercase t is accepted where T is expected.
    if (pos < s.size() && (s[pos] == c || (c == 'T' && s[pos] == 't'))) {
      ++pos;
      return true;
    }
    return false;
  };
  int Y, Mo, D, h, mi, sec;
  if (!num(4, Y) || !lit('-') || !num(2, Mo) || !lit('-') || !num(2, D) || !lit('T') || !num(2, h) ||
      !lit(':') || !num(2, mi) || !lit(':') || !num(2, sec))
    return bad();
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but ignored, truncating to nanoseconds; shorter fractions
      // are scaled up below, so ".5" becomes 500000000.
      if (digits < 9) ns = ns * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) ns *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    bool neg = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad();
  }
  // Trailing text after the zone is refused.
  if (pos != s.size()) return bad();
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(Mo)}, day{static_cast<unsigned>(D)}};
  // ok() rejects dates such as February 30; a seconds value of 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  // The offset is subtracted to reach UTC: "10:00:00+02:00" is 08:00:00Z.
  SysTimeNs t = SysTimeNs(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) + seconds(sec) +
                nanoseconds(ns) - seconds(offset);
  return ParsedTime{t, offset};
}

}  // namespace ovry
