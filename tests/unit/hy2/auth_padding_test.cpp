/*
 * Tests the hy2 protocol helpers: the random padding's length range, alphabet and use across
 * threads; the 62-bit variable-length integer limits; writing the authentication request into a
 * header; and parsing the server's UDP and rate fields from a response header. Header field names
 * match without regard to case, and set and del are checked for where fields end up. Several tests
 * draw many random values, so a bound holds only as often as the draws reach it.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "hy2/protocol.h"

namespace ovry::hy2 {
namespace {

// True when every character comes from paddingAlphabet; an empty string also passes.
bool inAlphabet(std::string_view s) {
  return s.find_first_not_of(paddingAlphabet) == std::string_view::npos;
}

TEST(Hy2Padding, LengthsCoverTheWholeRangeAndNothingOutside) {
  for (const Padding& p : {authRequestPadding, tcpRequestPadding}) {
    size_t lo = SIZE_MAX, hi = 0;
    for (int i = 0; i < 60000; ++i) {
      // Draws fall in [Min, Max), so Max itself must never appear; 60000 draws make reaching both
      // ends very likely.
      size_t n = p.drawLength();
      lo = std::min(lo, n);
      hi = std::max(hi, n);
    }
    EXPECT_EQ(lo, static_cast<size_t>(p.Min)) << p.Min;
    EXPECT_EQ(hi, static_cast<size_t>(p.Max - 1)) << p.Max;
  }
}

TEST(Hy2Padding, TextsUseExactlyTheAlphabet) {
  ASSERT_EQ(paddingAlphabet.size(), 62u);
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = tcpRequestPadding.text();
    // tcpRequestPadding texts are 64 to 511 characters long.
    ASSERT_GE(t.size(), 64u);
    ASSERT_LE(t.size(), 511u);
    ASSERT_TRUE(inAlphabet(t)) << t;
    seen.insert(t.begin(), t.end());
  }
  // Across 200 texts, each of the 62 alphabet characters shows up at least once, so no character
  // is left out.
  EXPECT_EQ(seen.size(), 62u);
}

TEST(Hy2Padding, SafeFromManyThreads) {
  std::array<std::thread, 4> threads;
  std::array<bool, 4> good{};
  for (size_t i = 0; i < threads.size(); ++i) {
    // Each thread writes only its own slot of good, and the slots are read only after every join.
    threads[i] = std::thread([&good, i] {
      bool ok = true;
      for (int k = 0; k < 2000; ++k) {
        std::string t = authRequestPadding.text();
        // authRequestPadding texts are 256 to 2047 characters long.
        ok = ok && t.size() >= 256 && t.size() <= 2047 && inAlphabet(t);
      }
      good[i] = ok;
    });
  }
  for (auto& t : threads) t.join();
  for (bool g : good) EXPECT_TRUE(g);
}

TEST(Hy2Varint, OversizedValuesAreInternalErrors) {
  // 2^62 is the first value that does not fit in 62 bits, so both length and encoding must fail.
  const uint64_t big = uint64_t{1} << 62;
  auto len = varintLength(big);
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().message(), "value doesn't fit into 62 bits: 4611686018427387904");
  uint8_t buf[8];
  auto put = varintPut(buf, big);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "0x4000000000000000 doesn't fit into 62 bits");

  struct Case {
    uint64_t v;
    size_t len;
    uint8_t first;
  } cases[] = {{0, 1, 0x00}, {63, 1, 0x3f}, {64, 2, 0x40}, {16383, 2, 0x7f},
               {16384, 4, 0x80}, {1073741823, 4, 0xbf}, {1073741824, 8, 0xc0}, {big - 1, 8, 0xff}};
  // The top two bits of the first byte give the length: 00 for 1 byte, 01 for 2, 10 for 4, 11 for
  // 8. 63, 16383 (2^14 - 1) and 1073741823 (2^30 - 1) are the largest values of each shorter form,
  // and the next value moves up one size.
  for (const auto& c : cases) {
    EXPECT_EQ(*varintLength(c.v), c.len) << c.v;
    auto n = varintPut(buf, c.v);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.len);
    EXPECT_EQ(buf[0], c.first) << c.v;
  }
}

TEST(Hy2Auth, RequestHeaderSetsTheThreeFieldsReplacingEarlierValues) {
  Header h;
  h.add("hysteria-auth", "old");
  h.add("User-Agent", "x");
  h.add("HYSTERIA-AUTH", "older");
  h.add("Hysteria-Padding", "p");
  // Both case variants of hysteria-auth and the old padding are replaced by single fields.
  AuthRequestToHeader(h, AuthRequest{"pa:ss word", 0});

  EXPECT_EQ(h.values("Hysteria-Auth"), std::vector<std::string_view>{"pa:ss word"});
  EXPECT_EQ(h.values("Hysteria-CC-RX"), std::vector<std::string_view>{"0"});
  ASSERT_EQ(h.values("Hysteria-Padding").size(), 1u);
  std::string_view pad = *h.get("hysteria-padding");
  EXPECT_GE(pad.size(), 256u);
  EXPECT_LE(pad.size(), 2047u);
  EXPECT_TRUE(inAlphabet(pad));
  // The four fields are Hysteria-Auth, User-Agent, Hysteria-Padding and Hysteria-CC-RX.
  EXPECT_EQ(h.size(), 4u);  // nothing else touched
  EXPECT_EQ(h.get("user-agent"), "x");

  // The rate is written in plain decimal, up to the full uint64 maximum.
  for (auto [rx, text] : {std::pair<uint64_t, const char*>{1000000, "1000000"},
                          {std::numeric_limits<uint64_t>::max(), "18446744073709551615"}}) {
    Header h2;
    AuthRequestToHeader(h2, AuthRequest{"", rx});
    EXPECT_EQ(h2.get("Hysteria-CC-RX"), text);
    EXPECT_EQ(h2.get("Hysteria-Auth"), "");  // empty is sent as empty
  }
  // Fresh padding each time.
  Header a, b;
  AuthRequestToHeader(a, {});
  AuthRequestToHeader(b, {});
  EXPECT_NE(*a.get(headerPadding), *b.get(headerPadding));
}

// Only "1", "t", "T", "TRUE", "true" and "True" enable UDP; any other spelling, surrounding space,
// an empty value or a missing field leaves it off.
TEST(Hy2Auth, ResponseUDPField) {
  struct Case {
    std::optional<const char*> value;
    bool udp;
  } cases[] = {{"1", true},      {"t", true},      {"T", true},   {"TRUE", true},  {"true", true},
               {"True", true},   {"0", false},     {"yes", false}, {"tRUE", false}, {"", false},
               {" true", false}, {"true ", false}, {"2", false},  {std::nullopt, false}};
  for (const auto& c : cases) {
    Header h;
    if (c.value) h.add("hysteria-udp", *c.value);
    EXPECT_EQ(AuthResponseFromHeader(h).UDPEnabled, c.udp) << (c.value ? *c.value : "<absent>");
  }
}

// Only the exact lowercase "auto" sets RxAuto, with Rx left at 0. Plain decimal digits parse,
// including leading zeros, and values past the uint64 range saturate at the maximum. Signs,
// spaces, hex, separators and trailing letters all give 0.
TEST(Hy2Auth, ResponseRateField) {
  const uint64_t maxU64 = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::optional<const char*> value;
    uint64_t rx;
    bool autoRx;
  } cases[] = {
      {"auto", 0, true},
      {"AUTO", 0, false},
      {"Auto", 0, false},
      {"auto ", 0, false},
      {"0", 0, false},
      {"500000", 500000, false},
      {"007", 7, false},
      {"18446744073709551615", maxU64, false},
      {"18446744073709551616", maxU64, false},
      {"999999999999999999999999999999", maxU64, false},
      {"", 0, false},
      {"12a", 0, false},
      {"-1", 0, false},
      {"+1", 0, false},
      {" 1", 0, false},
      {"1_000", 0, false},
      {"0x10", 0, false},
      {std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    Header h;
    if (c.value) h.add("Hysteria-CC-RX", *c.value);
    AuthResponse r = AuthResponseFromHeader(h);
    EXPECT_EQ(r.Rx, c.rx) << (c.value ? *c.value : "<absent>");
    EXPECT_EQ(r.RxAuto, c.autoRx) << (c.value ? *c.value : "<absent>");
  }
}

// When a field repeats, the first occurrence is used whatever the case of its name: 123 rather
// than auto, and true rather than false.
TEST(Hy2Auth, ResponseTakesTheFirstValueOfARepeatedFieldWhateverItsCase) {
  Header h;
  h.add("hysteria-cc-rx", "123");
  h.add("Hysteria-CC-RX", "auto");
  h.add("HYSTERIA-UDP", "true");
  h.add("hysteria-udp", "false");
  AuthResponse r = AuthResponseFromHeader(h);
  EXPECT_EQ(r.Rx, 123u);
  EXPECT_FALSE(r.RxAuto);
  EXPECT_TRUE(r.UDPEnabled);
}

TEST(Hy2Header, SetKeepsThePlaceOfTheFirstOccurrence) {
  Header h;
  h.add("A", "1");
  h.add("b", "2");
  h.add("a", "3");
  // set rewrites the first match in place, keeping its spelling "A", and drops the later "a".
  h.set("A", "4");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "A");
  EXPECT_EQ(h.fields()[0].value, "4");
  EXPECT_EQ(h.fields()[1].name, "b");
  // del matches "b" through "B", so only A remains.
  h.del("B");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_FALSE(h.get("b"));
}

}  // namespace
}  // namespace ovry::hy2
