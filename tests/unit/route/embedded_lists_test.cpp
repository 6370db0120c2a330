// Checks the lists compiled into the program: the shape that the lookups rely
// on (sorted, disjoint, network addresses) and that every line is read.

#include "route/lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace ovry::route {
namespace {

using u128 = unsigned __int128;

// Splits on '\n' and returns views into data, so data must outlive the result. A last line without
// a line feed still becomes an element, and a final line feed adds no empty element because the
// loop stops once data is empty. For example, "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string_view> lines(std::string_view data) {
  std::vector<std::string_view> out;
  while (!data.empty()) {
    auto nl = data.find('\n');
    out.push_back(data.substr(0, nl));
    data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
  }
  return out;
}

// A failed ASSERT in this void helper returns only from the helper, so the calling test goes on.
// Requiring a final line feed and no carriage return keeps the lines of the splitter above equal
// to the entries the loader reads.
void expectPlainLines(std::string_view data, const char* name) {
  ASSERT_FALSE(data.empty()) << name;
  EXPECT_EQ(data.back(), '\n') << name;
  EXPECT_EQ(data.find('\r'), std::string_view::npos) << name;
}

TEST(EmbeddedListsTest, IPv4PrefixesAscendDisjointAtNetworkAddresses) {
  std::string_view data = ipv4Data();
  expectPlainLines(data, "ipv4");
  auto ls = lines(data);
  std::uint64_t prevEnd = 0;
  bool first = true;
  for (std::string_view l : ls) {
    auto p = parseIpPrefix(l);
    ASSERT_TRUE(p && p->addr.is4) << l;
    EXPECT_GE(p->bits, 8) << l;
    // This is the host mask. For /24, 0xffffffff >> 24 is 0xff. /32 is handled apart because a
    // 32-bit shift by 32 is undefined.
    std::uint32_t host = p->bits == 32 ? 0 : 0xffffffffu >> p->bits;
    std::uint32_t start = p->addr.v4();
    EXPECT_EQ(start & host, 0u) << "not a network address: " << l;
    if (!first) {
      // A strict greater-than against the previous range's last address rejects both disorder and
      // overlap. It still allows a range that starts right after the previous one ends. The first
      // flag lets a range start at 0.
      EXPECT_GT(start, prevEnd) << "out of order or overlapping: " << l;
    }
    prevEnd = start | host;
    first = false;
  }
  // Every line becomes exactly one range of the loaded table.
  EXPECT_EQ(ensureLoaded().v4.size(), ls.size());
  // This is a floor against a truncated or empty embedded list.
  EXPECT_GT(ls.size(), 3000u);
}

TEST(EmbeddedListsTest, IPv6PrefixesAscendDisjointAtNetworkAddresses) {
  std::string_view data = ipv6Data();
  expectPlainLines(data, "ipv6");
  auto ls = lines(data);
  u128 prevEnd = 0;
  bool first = true;
  for (std::string_view l : ls) {
    auto p = parseIpPrefix(l);
    ASSERT_TRUE(p && !p->addr.is4) << l;
    // The IPv6 table skips mapped prefixes, so such a line would be dropped and the size check
    // below would fail.
    EXPECT_FALSE(p->addr.isV4OrMapped()) << l;
    EXPECT_GE(p->bits, 16) << l;
    // For /18 this sets the low 110 bits.
    u128 host = (static_cast<u128>(1) << (128 - p->bits)) - 1;
    if (p->bits == 0) host = ~static_cast<u128>(0);
    u128 start = p->addr.v6();
    EXPECT_EQ(start & host, static_cast<u128>(0)) << "not a network address: " << l;
    if (!first) {
      EXPECT_GT(start, prevEnd) << "out of order or overlapping: " << l;
    }
    prevEnd = start | host;
    first = false;
  }
  EXPECT_EQ(ensureLoaded().v6.size(), ls.size());
  EXPECT_GT(ls.size(), 1000u);
}

// The lookups must find both ends of each range. The address just outside a range must be found
// only when a neighbouring range starts or ends exactly there.
TEST(EmbeddedListsTest, EveryLoadedRangeIsFoundAtItsEdgesOnly) {
  const Tables& t = ensureLoaded();
  for (std::size_t i = 0; i < t.v4.size(); ++i) {
    const ipv4Range& r = t.v4[i];
    ASSERT_TRUE(containsV4(t.v4, r.start));
    ASSERT_TRUE(containsV4(t.v4, r.end));
    // These guards keep start - 1 and end + 1 from wrapping at the ends of the 32-bit space.
    if (r.start > 0) {
      bool prevTouches = i > 0 && t.v4[i - 1].end == r.start - 1;
      ASSERT_EQ(containsV4(t.v4, r.start - 1), prevTouches) << i;
    }
    if (r.end < 0xffffffffu) {
      bool nextTouches = i + 1 < t.v4.size() && t.v4[i + 1].start == r.end + 1;
      ASSERT_EQ(containsV4(t.v4, r.end + 1), nextTouches) << i;
    }
  }
  for (std::size_t i = 0; i < t.v6.size(); ++i) {
    const ipv6Range& r = t.v6[i];
    ASSERT_TRUE(containsV6(t.v6, r.start));
    ASSERT_TRUE(containsV6(t.v6, r.end));
    bool prevTouches = i > 0 && t.v6[i - 1].end == r.start - 1;
    ASSERT_EQ(containsV6(t.v6, r.start - 1), prevTouches) << i;
    bool nextTouches = i + 1 < t.v6.size() && t.v6[i + 1].start == r.end + 1;
    ASSERT_EQ(containsV6(t.v6, r.end + 1), nextTouches) << i;
  }
}

TEST(EmbeddedListsTest, DomainListHasTheCountryEntryAndPlainNames) {
  std::string_view data = domainData();
  expectPlainLines(data, "domains");
  const auto& domains = ensureLoaded().domains;
  EXPECT_GE(domains.size(), 100u);
  // There must be exactly one leading-dot suffix entry. It is the only entry allowed to start with
  // a dot, so the loop skips it.
  EXPECT_EQ(std::count(domains.begin(), domains.end(), ".cn"), 1);
  std::set<std::string> distinct;
  for (const std::string& d : domains) {
    distinct.insert(d);
    if (d == ".cn") continue;
    // A plain registrable name: lower case, at least two labels, no empty label.
    EXPECT_EQ(d.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-."), std::string::npos) << d;
    EXPECT_NE(d.find('.'), std::string::npos) << d;
    EXPECT_NE(d.front(), '.') << d;
    EXPECT_NE(d.back(), '.') << d;
    EXPECT_EQ(d.find(".."), std::string::npos) << d;
  }
  // Every non-comment line is an entry.
  std::size_t items = 0;
  for (std::string_view l : lines(data)) {
    // A line counts as an entry when it is non-empty and does not start with '#'.
    if (!l.empty() && l.front() != '#') ++items;
  }
  EXPECT_EQ(domains.size(), items);
  // Up to five duplicate entries are tolerated, since the parsed list keeps repeats.
  EXPECT_GE(distinct.size(), domains.size() - 5);
}

TEST(EmbeddedListsTest, DomainIndexAgreesWithTheListWalk) {
  const Tables& t = ensureLoaded();
  // These are fixed hosts around the suffix entry: empty, a lone dot, the bare label, and near
  // misses such as "cn.com" and "xcn".
  std::vector<std::string> hosts = {"", ".", "cn", "com", "google.com", "example.org", "cn.com", "xcn"};
  for (const std::string& d : t.domains) {
    std::string bare = d.front() == '.' ? d.substr(1) : d;
    // These are variants of each entry: the name, a sub-domain, a prefix not at a label boundary,
    // one and two trailing dots, the name as a non-final part, a one-character cut, and the part
    // after the first dot. When bare has no dot, find gives npos and npos + 1 wraps to 0, so "cn"
    // yields "cn" again.
    for (const std::string& h : {bare, "www." + bare, "x" + bare, bare + ".", bare + "..", bare + ".evil.example",
                                 bare.substr(1), bare.substr(bare.find('.') + 1)}) {
      hosts.push_back(h);
      std::string upper = h;
      // Upper-cased copies check that matching ignores case. The cast to unsigned char keeps
      // toupper defined for bytes above 0x7f.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      hosts.push_back(upper);
    }
  }
  for (const std::string& h : hosts) {
    ASSERT_EQ(matchesDomainIndex(t.domainIndex, h), matchesDomain(t.domains, h)) << '"' << h << '"';
    // The public lookup must give the same answer as a plain walk over the loaded list.
    ASSERT_EQ(isCNDomain(h), matchesDomain(t.domains, h)) << '"' << h << '"';
  }
}

}  // namespace
}  // namespace ovry::route
