/*
 * Checks RFC 3339 output with nanosecond precision and a numeric offset, exact round trips through
 * parseRFC3339, and rejection of text that is incomplete, out of range or followed by junk.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace ovry {
namespace {

using namespace std::chrono;

// Builds a time from whole Unix seconds plus nanoseconds. A negative second with a positive
// fraction, as in at(-1, 999999999), lands just before the epoch.
SysTimeNs at(int64_t unixSeconds, int64_t ns) { return SysTimeNs(seconds(unixSeconds) + nanoseconds(ns)); }

TEST(Rfc3339, FormatsWithTrimmedFractionAndOffset) {
  struct Case {
    SysTimeNs t;
    int offset;
    const char* text;
  } cases[] = {
      {at(0, 0), 0, "1970-01-01T00:00:00Z"},
      {at(1797319333, 500000000), 0, "2026-12-15T07:22:13.5Z"},
      {at(1797319333, 123456789), 8 * 3600, "2026-12-15T15:22:13.123456789+08:00"},
      {at(1797319333, 1000), -(5 * 3600 + 30 * 60), "2026-12-15T01:52:13.000001-05:30"},
      {at(951782400, 0), 0, "2000-02-29T00:00:00Z"},
      {at(-1, 999999999), 0, "1969-12-31T23:59:59.999999999Z"},
  };
  // The fraction drops trailing zeros, so 500000000 ns prints as .5 and 1000 ns as .000001. The
  // offset moves the wall-clock fields and prints as +hh:mm or -hh:mm, or as Z when it is zero.
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339Nano(c.t, c.offset), c.text);
}

TEST(Rfc3339, RoundTripIsExactToTheNanosecond) {
  for (int64_t ns : {0LL, 1LL, 10LL, 999999999LL, 123456789LL, 100000000LL}) {
    for (int off : {0, 3600, -3600, 8 * 3600 + 45 * 60}) {
      SysTimeNs t = at(1797319333, ns);
      // Every nanosecond count and offset, including the 45-minute one, must parse back to the
      // same instant and the same offset in seconds.
      auto p = parseRFC3339(formatRFC3339Nano(t, off));
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->time, t);
      EXPECT_EQ(p->offsetSeconds, off);
    }
  }
  // Also round-trips the current time in the machine's local offset, whatever that offset is.
  SysTimeNs now = nowNs();
  auto p = parseRFC3339(formatRFC3339NanoLocal(now));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->time, now);
}

TEST(Rfc3339, RejectsMalformedText) {
  // The cases cover: no time, no zone, month 13, a day past the month's end, a dot with no digits,
  // an offset without a colon, hour 25, and text after the zone.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T08:02:13", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-12-15T08:02:13.Z", "2026-12-15T08:02:13+0800",
                          "2026-12-15T25:00:00Z", "2026-12-15T08:02:13Zjunk"})
    EXPECT_FALSE(parseRFC3339(bad).ok()) << bad;
}

}  // namespace
}  // namespace ovry
