#pragma once
// The built-in mainland-China lists behind the smart mode: their parsing into
// sorted range tables, the once-only load, and the lookups. Internal to route;
// exposed for the tests and the benchmark.

#include "route/ip_address.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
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

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using DomainIndex = std::unordered_set<std::string, StringHash, std::equal_to<>>;

struct Tables {
  std::vector<ipv4Range> v4;         // sorted by start
  std::vector<ipv6Range> v6;         // sorted by start
  std::vector<std::string> domains;  // lower case, in list order
  DomainIndex domainIndex;           // built from domains, see indexDomains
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
// The list walk that defines a domain match: an entry ".x" matches "x" and
// every name ending in ".x"; a plain entry matches itself and every name ending
// in "." plus the entry. One trailing dot of the host is ignored, and case.
bool matchesDomain(std::span<const std::string> table, std::string_view host);

// Both entry forms come down to "some label-boundary suffix of the host (the
// host itself, or what follows one of its dots) equals the entry without its
// leading dot". The index holds those keys, so a lookup costs one hash probe
// per label instead of a walk over the whole list, with the same answers.
DomainIndex indexDomains(std::span<const std::string> table);
bool matchesDomainIndex(const DomainIndex& index, std::string_view host);

}  // namespace ovry::route
