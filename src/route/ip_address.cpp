#include "route/ip_address.h"

namespace ovry::route {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal with exactly four fields. A leading zero is refused because
// other parsers read such a field as octal, which would make the same text
// name two different addresses.
bool parseDotted(std::string_view s, std::uint8_t out[4]) {
  int field = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= s.size() || !isDigit(s[i])) return false;
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i])) {
      value = value * 10 + (s[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;
    out[field++] = static_cast<std::uint8_t>(value);
    if (field == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

bool parseV6Text(std::string_view s, std::array<std::uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;  // byte offset where "::" stands
  std::size_t i = 0;
  int pos = 0;        // bytes written so far
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;  // "::"
  }
  while (i < s.size()) {
    if (pos == 16) return false;
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && hexValue(s[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(s[i]));
      ++i;
      if (i - start > 4) return false;
    }
    if (i == start) return false;  // empty group
    if (i < s.size() && s[i] == '.') {
      // Dotted tail: only as the last four bytes.
      if (pos > 12) return false;
      std::uint8_t v4[4];
      if (!parseDotted(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; ++k) out[pos++] = v4[k];
      i = s.size();
      break;
    }
    out[pos++] = static_cast<std::uint8_t>(value >> 8);
    out[pos++] = static_cast<std::uint8_t>(value & 0xff);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = pos;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (ellipsis < 0) return pos == 16;
  if (pos == 16) return false;  // "::" must stand for at least one group
  int moved = pos - ellipsis;
  // Move the groups after "::" to the end (back to front, the ranges may
  // overlap), then zero what "::" stands for.
  for (int k = 0; k < moved; ++k) out[15 - k] = out[pos - 1 - k];
  for (int k = ellipsis; k < 16 - moved; ++k) out[k] = 0;
  return true;
}

}  // namespace

bool IpAddress::isV4OrMapped() const {
  if (is4) return true;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::uint32_t IpAddress::v4() const {
  return (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
         (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
}

unsigned __int128 IpAddress::v6() const {
  unsigned __int128 v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    std::uint8_t v4[4];
    if (!parseDotted(text, v4)) return std::nullopt;
    a.is4 = true;
    a.bytes[10] = a.bytes[11] = 0xff;
    for (int k = 0; k < 4; ++k) a.bytes[12 + k] = v4[k];
    return a;
  }
  if (!parseV6Text(text, a.bytes)) return std::nullopt;
  return a;
}

std::optional<IpPrefix> parseIpPrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseIpAddress(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (!isDigit(c)) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (addr->is4 ? 32 : 128)) return std::nullopt;
  return IpPrefix{*addr, bits};
}

}  // namespace ovry::route
