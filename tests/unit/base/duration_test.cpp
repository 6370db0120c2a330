/*
 * Tests that formatDuration writes durations in short unit form, with trailing fraction zeros
 * dropped, and that parseDuration reads that output back exactly.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace ovry {
namespace {

using namespace std::chrono_literals;

// Below a second a single unit with a fraction is used. From one minute up, h, m and s are all
// shown, so 60s becomes "1m0s". The most negative value is formatted without overflow.
TEST(Duration, FormatsInShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {350ms, "350ms"},
      {1500us, "1.5ms"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {15s, "15s"},
      {123250ms, "2m3.25s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {3723s, "1h2m3s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

TEST(Duration, ParsesWhatItPrints) {
  for (std::chrono::nanoseconds d : {1ns, 1500ns, 350000000ns, 1500000000ns, 123250000000ns, 3723000000000ns, -1500000000ns, 25000000000ns}) {
    auto r = parseDuration(formatDuration(d));
    ASSERT_TRUE(r.ok()) << formatDuration(d);
    EXPECT_EQ(*r, d);
  }
  EXPECT_EQ(*parseDuration("300us"), 300us);
  EXPECT_EQ(*parseDuration("0"), 0ns);
  // Every number needs a unit, except a lone "0". A bare sign, unit or fraction is rejected.
  for (const char* bad : {"", "5", "1x", "s", "-", ".s", "1.5"}) EXPECT_FALSE(parseDuration(bad).ok()) << bad;
}

}  // namespace
}  // namespace ovry
