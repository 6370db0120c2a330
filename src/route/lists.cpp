/*
 * Builds lookup tables from the list texts compiled into the program and answers membership
 * queries on them. forEachItem cuts a text into trimmed lines that are neither empty nor comments.
 * parseV4 and parseV6 turn each prefix line into an inclusive range and sort the ranges by start;
 * parseDomains lower-cases each name. ensureLoaded builds every table in one go. isCNIP
 * binary-searches the range tables, and isCNDomain probes the domain index once per label of the
 * normalised host.
 */
#include "route/lists.h"

#include <algorithm>

namespace ovry::route {

namespace {

// Lines longer than this end the parse (keeping what came before): a list that
// long is not one of ours.
constexpr std::size_t kMaxLine = 64 * 1024;

// The same six characters as isspace in the C locale, with no locale lookup and no sign trouble
// with char.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f with every line that is neither empty nor a comment, trimmed.
template <class F>
void forEachItem(std::string_view data, F&& f) {
  while (!data.empty()) {
    auto nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    // With no newline left, nl is npos: substr(0, npos) takes the whole rest as the last line and
    // data becomes empty, which ends the loop.
    data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Measured before trimming, so surrounding whitespace counts toward the limit; this returns
    // rather than continues, dropping every later line.
    if (line.size() > kMaxLine) return;
    line = trim(line);
    // Only a line whose first non-space character is '#' is a comment; a '#' after an entry stays
    // part of the line.
    if (line.empty() || line.front() == '#') continue;
    f(line);
  }
}

// Only ASCII letters change; other bytes, including those of UTF-8 names, pass through as they
// are.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Big-endian: bytes[0] ends up most significant, matching IpAddress::v6, so values from either
// compare alike.
unsigned __int128 toU128(const std::array<std::uint8_t, 16>& b) {
  unsigned __int128 v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lower-bound by halving on `end`: the ranges are disjoint and sorted, so
// their ends ascend with their starts.
template <class R, class V>
bool containsSorted(std::span<const R> table, V value) {
  std::size_t lo = 0, hi = table.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (table[mid].end < value) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Example with ranges {10,19} and {30,39}: value 25 stops at index 1, whose start 30 is above
  // 25, so false; value 35 stops there too and is inside, so true.
  return lo < table.size() && table[lo].start <= value && value <= table[lo].end;
}

}  // namespace

std::vector<ipv4Range> parseV4(std::string_view data) {
  std::vector<ipv4Range> out;
  // Each item is one line, so the newline count plus one bounds the number of entries.
  out.reserve(static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n')) + 1);
  forEachItem(data, [&](std::string_view line) {
    auto p = parseIpPrefix(line);
    if (!p || !p->addr.is4) return;
    std::uint32_t host = p->bits == 0 ? 0xffffffffu : (p->bits == 32 ? 0u : (0xffffffffu >> p->bits));
    std::uint32_t start = p->addr.v4() & ~host;
    out.push_back({start, start | host});
  });
  // Overlapping or duplicate prefixes are kept as written; only their order changes.
  std::sort(out.begin(), out.end(), [](const ipv4Range& a, const ipv4Range& b) { return a.start < b.start; });
  return out;
}

std::array<std::uint8_t, 16> lastAddr(const IpPrefix& p) {
  std::array<std::uint8_t, 16> b = p.addr.bytes;
  int hostBits = 128 - p.bits;
  // Clear the host bits first: the text may carry them.
  for (int i = 15, left = hostBits; i >= 0 && left > 0; --i, left -= 8) {
    // Example /60: hostBits is 68, so bytes 15 to 8 are zeroed and byte 7 keeps its top four bits;
    // the next loop then sets bytes 15 to 8 to 0xff and ORs 0x0f into byte 7. At /128 neither loop
    // runs.
    b[i] = left >= 8 ? 0 : static_cast<std::uint8_t>(b[i] & ~((1u << left) - 1));
  }
  for (int i = 15; i >= 0 && hostBits > 0; --i) {
    if (hostBits >= 8) {
      b[i] = 0xff;
      hostBits -= 8;
    } else {
      b[i] = static_cast<std::uint8_t>(b[i] | ((1u << hostBits) - 1));
      break;
    }
  }
  return b;
}

std::vector<ipv6Range> parseV6(std::string_view data) {
  std::vector<ipv6Range> out;
  out.reserve(static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n')) + 1);
  forEachItem(data, [&](std::string_view line) {
    auto p = parseIpPrefix(line);
    if (!p || p->addr.isV4OrMapped()) return;
    unsigned __int128 end = toU128(lastAddr(*p));
    int hostBits = 128 - p->bits;
    // A 128-bit shift by 128 is undefined, so the /0 mask is spelled out; masking `end` clears the
    // host bits it carries to give the network address.
    unsigned __int128 host = hostBits == 128 ? ~static_cast<unsigned __int128>(0)
                                             : ((static_cast<unsigned __int128>(1) << hostBits) - 1);
    out.push_back({end & ~host, end});
  });
  std::sort(out.begin(), out.end(), [](const ipv6Range& a, const ipv6Range& b) { return a.start < b.start; });
  return out;
}

std::vector<std::string> parseDomains(std::string_view data) {
  std::vector<std::string> out;
  forEachItem(data, [&](std::string_view line) { out.push_back(lowerCopy(line)); });
  return out;
}

const Tables& ensureLoaded() {
  // A function-local static is initialised once, and concurrent first callers
  // block until that run ends. Deliberately leaked: connection tasks may still
  // read the tables while static destructors run at exit.
  static const Tables* const tables = [] {
    // The domain index is built after the domain list and from it, so the two always agree.
    auto* t = new Tables;
    t->v4 = parseV4(ipv4Data());
    t->v6 = parseV6(ipv6Data());
    t->domains = parseDomains(domainData());
    t->domainIndex = indexDomains(t->domains);
    return t;
  }();
  return *tables;
}

bool containsV4(std::span<const ipv4Range> table, std::uint32_t value) {
  return containsSorted(table, value);
}

bool containsV6(std::span<const ipv6Range> table, unsigned __int128 value) {
  return containsSorted(table, value);
}

bool isCNIP(const IpAddress& ip) {
  const Tables& t = ensureLoaded();
  // An IPv6 literal of the form ::ffff:a.b.c.d is looked up in the IPv4 table, since v4() reads
  // bytes 12 to 15.
  if (ip.isV4OrMapped()) return containsV4(t.v4, ip.v4());
  return containsV6(t.v6, ip.v6());
}

namespace {

// Calls f with the host trimmed of one trailing dot and lower-cased. Host
// names are short; a stack buffer keeps the hot path free of allocation.
template <class F>
bool withNormalHost(std::string_view host, F&& f) {
  // Only one dot is removed: "a.b.." is matched as "a.b.".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  char buf[256];
  // Names of up to 256 bytes are lowered into the stack buffer; longer ones take a heap copy.
  if (host.size() <= sizeof buf) {
    for (std::size_t i = 0; i < host.size(); ++i) buf[i] = lowerAscii(host[i]);
    return f(std::string_view(buf, host.size()));
  }
  std::string heap = lowerCopy(host);
  return f(std::string_view(heap));
}

}  // namespace

bool matchesDomain(std::span<const std::string> table, std::string_view host) {
  return withNormalHost(host, [&](std::string_view h) {
    for (const std::string& entry : table) {
      std::string_view e = entry;
      if (!e.empty() && e.front() == '.') {
        // Example with ".example.com": "example.com" matches through the first test and
        // "x.example.com" through the second, since the suffix keeps its dot.
        if (h == e.substr(1) || endsWith(h, e)) return true;
      } else if (h == e || (h.size() > e.size() && endsWith(h, e) && h[h.size() - e.size() - 1] == '.')) {
        return true;
      }
    }
    return false;
  });
}

DomainIndex indexDomains(std::span<const std::string> table) {
  DomainIndex index;
  for (const std::string& entry : table) {
    // Both entry forms store the name without its leading dot, so ".x" and "x" give the same key.
    index.insert(!entry.empty() && entry.front() == '.' ? entry.substr(1) : entry);
  }
  return index;
}

bool matchesDomainIndex(const DomainIndex& index, std::string_view host) {
  return withNormalHost(host, [&](std::string_view h) {
    if (index.find(h) != index.end()) return true;
    // Example "a.b.example.com": the exact probe, then "b.example.com", "example.com" and "com".
    // The transparent hash lets each probe use the view without building a string.
    for (std::size_t i = 0; i < h.size(); ++i) {
      if (h[i] == '.' && index.find(h.substr(i + 1)) != index.end()) return true;
    }
    return false;
  });
}

// Goes through the index, not the list walk; matchesDomain is kept for tests.
bool isCNDomain(std::string_view host) { return matchesDomainIndex(ensureLoaded().domainIndex, host); }

}  // namespace ovry::route
