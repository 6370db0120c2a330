/*
 * These are table-driven tests of parseIpAddress and parseIpPrefix. An accepted address is
 * compared byte for byte with a 16-byte big-endian form in which IPv4 text is stored as
 * ::ffff:a.b.c.d, and is4 tells which text form was read. Other tests check a list of rejected
 * texts, which addresses count as IPv4 through isV4OrMapped, and the prefix length rules.
 */
#include "route/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace ovry::route {
namespace {

// Each group goes into two bytes, high byte first; 0x0102 becomes 01 02. Groups not given stay
// zero, so v6Bytes({}) is "::".
std::array<std::uint8_t, 16> v6Bytes(std::initializer_list<int> groups) {
  std::array<std::uint8_t, 16> b{};
  int i = 0;
  for (int g : groups) {
    b[i++] = static_cast<std::uint8_t>(g >> 8);
    b[i++] = static_cast<std::uint8_t>(g & 0xff);
  }
  return b;
}

TEST(IpAddressTest, AcceptsDottedIPv4AndIPv6Forms) {
  struct Case {
    std::string text;
    bool is4;
    std::array<std::uint8_t, 16> bytes;
  };
  const Case cases[] = {
      {"1.2.3.4", true, v6Bytes({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304})},
      {"0.0.0.0", true, v6Bytes({0, 0, 0, 0, 0, 0xffff, 0, 0})},
      {"255.255.255.255", true, v6Bytes({0, 0, 0, 0, 0, 0xffff, 0xffff, 0xffff})},
      {"::", false, v6Bytes({})},
      {"::1", false, v6Bytes({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", false, v6Bytes({1, 0, 0, 0, 0, 0, 0, 0})},
      {"1:2:3:4:5:6:7:8", false, v6Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7::", false, v6Bytes({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::2:3:4:5:6:7:8", false, v6Bytes({0, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2::7:8", false, v6Bytes({1, 2, 0, 0, 0, 0, 7, 8})},
      {"1:2:3::5:6:7:8", false, v6Bytes({1, 2, 3, 0, 5, 6, 7, 8})},
      {"240E:ABCD::fF", false, v6Bytes({0x240e, 0xabcd, 0, 0, 0, 0, 0, 0xff})},
      {"0001:02:003::", false, v6Bytes({1, 2, 3, 0, 0, 0, 0, 0})},
      {"::ffff:1.2.3.4", false, v6Bytes({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304})},
      {"::ffff:102:304", false, v6Bytes({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304})},
      {"1:2:3:4:5:6:7.8.9.10", false, v6Bytes({1, 2, 3, 4, 5, 6, 0x0708, 0x090a})},
      {"64:ff9b::8.8.8.8", false, v6Bytes({0x64, 0xff9b, 0, 0, 0, 0, 0x0808, 0x0808})},
  };
  for (const auto& c : cases) {
    auto a = parseIpAddress(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->is4, c.is4) << c.text;
    EXPECT_EQ(a->bytes, c.bytes) << c.text;
  }
}

TEST(IpAddressTest, RejectsEverythingElse) {
  // The parser must reject leading zeros in IPv4 octets, surrounding spaces, ports, brackets, zone
  // suffixes, and more than one "::". It must also reject "::" when all eight groups are present
  // and a dotted tail after seven groups.
  const char* cases[] = {
      "", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.04", "01.2.3.4", "1.2.3.-4", "1..2.3",
      "1.2.3.4 ", " 1.2.3.4", "1.2.3.4:80", "0x1.2.3.4", "1.2.3.", ".1.2.3.4", "1234",
      ":", ":::", "1:::2", "1::2::3", ":1::", "::1:", "1:", ":1", "12345::", "g::",
      "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5", "::ffff:1.2.3", "::ffff:01.2.3.4",
      "[::1]", "[240e::1]", "fe80::1%eth0", "fe80::1%25eth0", "example.com", "localhost",
  };
  for (const char* c : cases) EXPECT_FALSE(parseIpAddress(c).has_value()) << '"' << c << '"';
}

// Only the exact ::ffff:0:0/96 form counts as IPv4, and v4() returns its low 32 bits.
TEST(IpAddressTest, MappedFormsCountAsIPv4) {
  EXPECT_TRUE(parseIpAddress("::ffff:1.2.3.4")->isV4OrMapped());
  EXPECT_TRUE(parseIpAddress("::FFFF:0102:0304")->isV4OrMapped());
  EXPECT_EQ(parseIpAddress("::ffff:1.2.3.4")->v4(), 0x01020304u);
  // The deprecated compatible form and NAT64 are plain IPv6.
  EXPECT_FALSE(parseIpAddress("::1.2.3.4")->isV4OrMapped());
  EXPECT_FALSE(parseIpAddress("64:ff9b::1.2.3.4")->isV4OrMapped());
  // Here ffff sits in the right place, but the upper groups are not all zero.
  EXPECT_FALSE(parseIpAddress("1::ffff:1.2.3.4")->isV4OrMapped());
}

TEST(IpPrefixTest, ParsesAddressSlashLength) {
  struct Case {
    std::string text;
    bool ok;
    int bits;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, 8},       {"1.2.3.4/32", true, 32},   {"0.0.0.0/0", true, 0},
      {"1.2.3.4/24", true, 24},      {"::/0", true, 0},          {"240e::/18", true, 18},
      {"2001:db8::1/128", true, 128}, {"::ffff:1.2.3.0/120", true, 120},
      {"10.0.0.0", false, 0},        {"240e::", false, 0},       {"10.0.0.0/33", false, 0},
      {"::/129", false, 0},          {"10.0.0.0/08", false, 0},  {"10.0.0.0/", false, 0},
      {"10.0.0.0/-1", false, 0},     {"10.0.0.0/+8", false, 0},  {"10.0.0.0/8/8", false, 0},
      {"/8", false, 0},              {"10.0.0.0/ 8", false, 0},  {"10.0.0.0/1000", false, 0},
  };
  for (const auto& c : cases) {
    auto p = parseIpPrefix(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p && c.ok) {
      EXPECT_EQ(p->bits, c.bits) << c.text;
    }
  }
}

}  // namespace
}  // namespace ovry::route
