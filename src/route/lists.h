#pragma once
// The built-in mainland-China lists behind the smart mode: their parsing into
// sorted range tables, the once-only load, and the lookups. Internal to route;
// exposed for the tests and the benchmark.

#include "route/ip_address.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovry::route {

// First and last address of a prefix, both inclusive.
struct ipv4Range {
  std::uint32_t start;
  std::uint32_t end;
};

struct ipv6Range {
  unsigned __int128 start;
  unsigned __int128 end;
};

struct Tables {
  std::vector<ipv4Range> v4;     // sorted by start
  std::vector<ipv6Range> v6;     // sorted by start
  std::vector<std::string> domains;  // lower case, in list order
};

// The list texts compiled into the program (generated at build time from
// resources/route/).
std::string_view ipv4Data();
std::string_view ipv6Data();
std::string_view domainData();

// Lines that are not prefixes of the right family are skipped; so are
// IPv4-mapped prefixes in parseV6 (those addresses go through the IPv4 table).
std::vector<ipv4Range> parseV4(std::string_view data);
std::vector<ipv6Range> parseV6(std::string_view data);
std::vector<std::string> parseDomains(std::string_view data);
// Last address of an IPv6 prefix: the network address with all host bits set.
std::array<std::uint8_t, 16> lastAddr(const IpPrefix& p);

// Builds the tables on the first call; concurrent first callers wait for it.
// The tables are never freed, so late readers during exit stay safe.
const Tables& ensureLoaded();

bool isCNIP(const IpAddress& ip);
bool isCNDomain(std::string_view host);

// The lookups over any table, for the loaded ones and for test fixtures.
bool containsV4(std::span<const ipv4Range> table, std::uint32_t value);
bool containsV6(std::span<const ipv6Range> table, unsigned __int128 value);
bool matchesDomain(std::span<const std::string> table, std::string_view host);

}  // namespace ovry::route
