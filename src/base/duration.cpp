/*
 * Converts between nanosecond durations and the short unit text. Below a second, formatDuration
 * picks a single unit (ns, micro or ms, with up to 3 or 6 fractional digits); from a second up, it
 * writes hours, minutes and seconds. parseDuration sums number-unit pairs in long double
 * nanoseconds and rounds once at the end.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace ovry {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros removed.
void appendFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool any = false;
  // Peels prec digits from the low end; any turns true at the first nonzero one, so trailing
  // fraction zeros are skipped. Example: v=1500 with prec=3 gives frac "5" and leaves v=1, written
  // as "1.5".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    any = any || digit != 0;
    if (any) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  out += std::to_string(v);
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The magnitude of INT64_MIN does not fit into int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    appendFrac(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    appendFrac(out, u, 6);
    out += "ms";
  } else {
    // Example: 3723 s is u=3723e9, giving mins=62 and secsNs=3e9, then hours=1 and mins=2, so
    // "1h2m3s"; exactly one hour gives "1h0m0s" because zero minutes and seconds are still
    // written.
    uint64_t secsNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    std::string secs;
    appendFrac(secs, secsNs, 9);
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      if (hours > 0) out += std::to_string(hours) + "h";
      out += std::to_string(mins) + "m";
    }
    out += secs + "s";
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return errorf("time: invalid duration \"{}\"", orig); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Work in long double nanoseconds, then check the range once.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Stops before whole*10+9 could pass the uint64 range.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += scale * (s[i] - '0');
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    // The unit is every following character that is neither a digit nor a dot, so "1hm" yields the
    // unknown unit "hm".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return errorf("time: missing unit in duration \"{}\"", orig);
    else return errorf("time: unknown unit \"{}\" in duration \"{}\"", std::string(unit), orig);
    total += (static_cast<long double>(whole) + frac) * mult;
    s.remove_prefix(u);
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  // Rounds to the nearest nanosecond; "1.5ms" sums to 1500000 exactly.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace ovry
