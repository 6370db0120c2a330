#pragma once
// Strict parsing of IP address literals and CIDR prefixes as the routing lists
// and the proxies' destination hosts write them: dotted-decimal IPv4 (no
// leading zeros) and IPv6 text with an optional dotted tail; no brackets, no zone.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ovry::route {

// An address kept as 16 bytes, network order. An IPv4 address is stored in the
// IPv4-mapped form (::ffff:a.b.c.d) with `is4` set, so both families share one
// layout; `is4` tells a dotted literal from the same bytes written as IPv6.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool is4 = false;

  // True for an IPv4 address, or an IPv6 one of the form ::ffff:a.b.c.d.
  bool isV4OrMapped() const;
  // The IPv4 value (most significant byte first); meaningful when isV4OrMapped().
  std::uint32_t v4() const;
  unsigned __int128 v6() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpPrefix {
  IpAddress addr;  // as written; host bits may be set
  int bits = 0;    // 0..32 for IPv4, 0..128 for IPv6
};

std::optional<IpAddress> parseIpAddress(std::string_view text);
// "address/length"; a bare address without a length is not a prefix.
std::optional<IpPrefix> parseIpPrefix(std::string_view text);

}  // namespace ovry::route
