#include "route/lists.h"

#include <gtest/gtest.h>

#include <string>

namespace ovry::route {
namespace {

using u128 = unsigned __int128;

u128 v6(const char* text) { return parseIpAddress(text)->v6(); }
std::uint32_t v4(const char* text) { return parseIpAddress(text)->v4(); }

TEST(ParseV4Test, KeepsOnlyIPv4PrefixesAsSortedInclusiveRanges) {
  const std::string data =
      "# comment\r\n"
      "\r\n"
      "  10.0.0.0/8  \r\n"
      "1.2.3.4/24\n"       // host bits set: the range starts at the network
      "\t# indented comment\n"
      "5.6.7.8\n"          // bare address: not a prefix
      "240e::/18\n"        // other family
      "::ffff:9.9.9.0/120\n"
      "junk/8\n"
      "1.2.3.0/33\n"
      "10.1.0.0/16\n"      // overlaps 10/8: kept as it is
      "0.0.0.0/0\n"
      "8.8.8.8/32";        // last line without a line feed
  auto t = parseV4(data);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].start, 0u);
  EXPECT_EQ(t[0].end, 0xffffffffu);
  EXPECT_EQ(t[1].start, v4("1.2.3.0"));
  EXPECT_EQ(t[1].end, v4("1.2.3.255"));
  EXPECT_EQ(t[2].start, v4("8.8.8.8"));
  EXPECT_EQ(t[2].end, v4("8.8.8.8"));
  EXPECT_EQ(t[3].start, v4("10.0.0.0"));
  EXPECT_EQ(t[3].end, v4("10.255.255.255"));
  EXPECT_EQ(t[4].start, v4("10.1.0.0"));
  EXPECT_EQ(t[4].end, v4("10.1.255.255"));
}

TEST(ParseV4Test, OverlongLineEndsTheParseKeepingWhatCameBefore) {
  std::string data = "1.0.0.0/8\n";
  data += std::string(64 * 1024 + 1, 'x') + "\n";
  data += "2.0.0.0/8\n";
  auto t = parseV4(data);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].start, v4("1.0.0.0"));

  // A line of exactly 64 KiB is still read.
  std::string ok = "1.0.0.0/8\n" + std::string(64 * 1024, ' ') + "\n2.0.0.0/8\n";
  EXPECT_EQ(parseV4(ok).size(), 2u);
}

TEST(ParseV6Test, SkipsIPv4AndMappedPrefixes) {
  const std::string data =
      "2409:8000::/20\n"
      "1.2.3.0/24\n"
      "::ffff:1.2.3.0/120\n"
      "2001:db8::1/127\n"
      "240e::/18\n";
  auto t = parseV6(data);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].start, v6("2001:db8::"));
  EXPECT_EQ(t[0].end, v6("2001:db8::1"));
  EXPECT_EQ(t[1].start, v6("2409:8000::"));
  EXPECT_EQ(t[1].end, v6("2409:8fff:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(t[2].start, v6("240e::"));
  EXPECT_EQ(t[2].end, v6("240e:3fff:ffff:ffff:ffff:ffff:ffff:ffff"));
}

TEST(LastAddrTest, SetsExactlyTheHostBits) {
  struct Case {
    const char* prefix;
    const char* last;
  };
  const Case cases[] = {
      {"2001:db8::/128", "2001:db8::"},
      {"2001:db8::/127", "2001:db8::1"},
      {"2001:db8::/121", "2001:db8::7f"},
      {"2001:db8::/120", "2001:db8::ff"},
      {"2001:db8::/119", "2001:db8::1ff"},
      {"2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff"},
      {"2001:db8::/33", "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8:ffff::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::1234/112", "2001:db8::ffff"},  // host bits in the text are cleared
  };
  for (const auto& c : cases) {
    auto p = parseIpPrefix(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(lastAddr(*p), parseIpAddress(c.last)->bytes) << c.prefix;
  }
}

TEST(ParseDomainsTest, LowerCasesInOrderWithoutDeduplication) {
  auto d = parseDomains("# group\r\n\n  Example.CN \n.Cn\nexample.cn\n\n# end\n");
  EXPECT_EQ(d, (std::vector<std::string>{"example.cn", ".cn", "example.cn"}));
}

// Two ranges that touch, then a gap, then one at the very top.
const ipv4Range kV4[] = {
    {0x0a000000, 0x0a0000ff},  // 10.0.0.0/24
    {0x0a000100, 0x0a0001ff},  // 10.0.1.0/24, adjacent
    {0x0a000300, 0x0a000300},  // 10.0.3.0/32
    {0xfffffffe, 0xffffffff},  // 255.255.255.254/31
};

TEST(ContainsV4Test, BoundariesGapsAndEnds) {
  struct Case {
    std::uint32_t value;
    bool in;
  };
  const Case cases[] = {
      {0x09ffffff, false},  // below the first range
      {0x00000000, false},
      {0x0a000000, true},   // first address
      {0x0a0000ff, true},   // last address
      {0x0a000100, true},   // just past the end, but the next range begins there
      {0x0a0001ff, true},
      {0x0a000200, false},  // just past the end, gap
      {0x0a0002ff, false},  // just before the next start
      {0x0a000300, true},
      {0x0a000301, false},
      {0xfffffffd, false},
      {0xfffffffe, true},
      {0xffffffff, true},
  };
  for (const auto& c : cases) EXPECT_EQ(containsV4(kV4, c.value), c.in) << std::hex << c.value;
  EXPECT_FALSE(containsV4({}, 0));
  const ipv4Range low[] = {{0, 0}};
  EXPECT_TRUE(containsV4(low, 0));
  EXPECT_FALSE(containsV4(low, 0xffffffff));  // above the last range
}

TEST(ContainsV6Test, BoundariesGapsAndEnds) {
  const u128 max = ~static_cast<u128>(0);
  const ipv6Range table[] = {
      {v6("2001:db8::"), v6("2001:db8::ffff")},
      {v6("2001:db8::1:0"), v6("2001:db8::1:0")},
      {v6("240e::"), v6("240e:3fff:ffff:ffff:ffff:ffff:ffff:ffff")},
      {max - 1, max},
  };
  struct Case {
    u128 value;
    bool in;
  };
  const Case cases[] = {
      {0, false},
      {v6("2001:db7:ffff:ffff:ffff:ffff:ffff:ffff"), false},
      {v6("2001:db8::"), true},
      {v6("2001:db8::ffff"), true},
      {v6("2001:db8::1:0"), true},
      {v6("2001:db8::1:1"), false},
      {v6("240e::") - 1, false},
      {v6("240e::"), true},
      {v6("240e:3fff:ffff:ffff:ffff:ffff:ffff:ffff"), true},
      {v6("240e:4000::"), false},
      {max - 2, false},
      {max - 1, true},
      {max, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(containsV6(table, cases[i].value), cases[i].in) << i;
  EXPECT_FALSE(containsV6({}, 0));
}

// Every case runs through the list walk and through the index that the loaded
// tables use; both must give the same answer.
TEST(MatchesDomainTest, SuffixEntryAndPlainEntries) {
  const std::vector<std::string> table = {".cn", "qq.com", "music.163.com"};
  const DomainIndex index = indexDomains(table);
  struct Case {
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"cn", true},
      {"CN", true},
      {"cn.", true},
      {"gov.cn", true},
      {"a.b.c.com.cn", true},
      {"Example.CN.", true},
      {"example.cn..", false},  // only one trailing dot is removed
      {"xcn", false},
      {"cn.com", false},
      {"qq.com", true},
      {"QQ.Com.", true},
      {"www.qq.com", true},
      {"a.b.qq.com", true},
      {"fooqq.com", false},     // not at a label boundary
      {"qq.com.evil.example", false},
      {"q.com", false},
      {"qq.com..", false},
      {"163.com", false},       // the parent of a sub-domain entry is not in
      {"music.163.com", true},
      {"y.music.163.com", true},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesDomain(table, c.host), c.match) << '"' << c.host << '"';
    EXPECT_EQ(matchesDomainIndex(index, c.host), c.match) << "index: \"" << c.host << '"';
  }
  // A host longer than any name buffer still matches by its suffix.
  for (bool viaIndex : {false, true}) {
    auto match = [&](const std::string& h) { return viaIndex ? matchesDomainIndex(index, h) : matchesDomain(table, h); };
    EXPECT_TRUE(match(std::string(300, 'a') + ".QQ.com")) << viaIndex;
    EXPECT_FALSE(match(std::string(300, 'a') + "qq.com")) << viaIndex;
  }
}

TEST(MatchesDomainTest, IndexAgreesWithTheWalkOnOddEntries) {
  // Entries the built-in list does not have, but a list file could.
  const std::vector<std::string> table = {".", "..x", ".a.b", "c.d", "c.d"};
  const DomainIndex index = indexDomains(table);
  const char* hosts[] = {"", ".", "..", "a", "a.", "a..", "x", ".x", "..x", "y..x", "y.x",
                         "a.b", "z.a.b", "za.b", "c.d", "e.c.d", "ec.d", "c.d.", "c.d..", "d"};
  for (const char* h : hosts) EXPECT_EQ(matchesDomainIndex(index, h), matchesDomain(table, h)) << '"' << h << '"';
}

}  // namespace
}  // namespace ovry::route
