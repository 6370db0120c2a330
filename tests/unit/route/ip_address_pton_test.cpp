// Differential check of the address parser against the C library's inet_pton,
// which reads the same strict forms (dotted quads without leading zeros, IPv6
// with an optional dotted tail, no zone), over random address-like texts.

#include "route/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace ovry::route {
namespace {

std::optional<std::array<std::uint8_t, 16>> pton(const std::string& s) {
  std::array<std::uint8_t, 16> out{};
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], &a4, 4);
    return out;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

std::string randomText(std::mt19937& rng) {
  static const std::string seeds[] = {"1.2.3.4", "::", "::1", "1:2:3:4:5:6:7:8", "::ffff:1.2.3.4", "240e::1",
                                      "2001:db8::1.2.3.4", "255.255.255.255", "1:2:3:4:5:6:7::", "fe80::"};
  static const char alphabet[] = "0123456789abcdefABCDEF:.";
  std::string s = seeds[rng() % std::size(seeds)];
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    char c = alphabet[rng() % (sizeof alphabet - 1)];
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 3) {
      case 0:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c);
        break;
      case 1:
        if (pos < s.size()) s.erase(pos, 1);
        break;
      default:
        if (pos < s.size()) s[pos] = c;
        break;
    }
  }
  return s;
}

TEST(IpAddressPtonTest, AgreesWithInetPtonOnMutatedAddresses) {
  std::mt19937 rng(20261215);
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s = randomText(rng);
    auto ours = parseIpAddress(s);
    auto theirs = pton(s);
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << '"' << s << '"';
    if (ours) {
      ASSERT_EQ(ours->bytes, *theirs) << '"' << s << '"';
      ++accepted;
    }
  }
  // The mutations must reach both sides of the decision.
  EXPECT_GT(accepted, 10000);
  EXPECT_LT(accepted, 190000);
}

}  // namespace
}  // namespace ovry::route
