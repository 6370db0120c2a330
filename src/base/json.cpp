/*
 * Serializes Boost.JSON values into compact or two-blank indented text with its own number and
 * string rules. write recurses over the value, sending doubles to writeNumber and strings and keys
 * to appendJsonString. appendJsonString checks each non-ASCII sequence with utf8SeqLen and emits
 * escapes through appendU.
 */
#include "base/json.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cmath>

namespace ovry {
namespace {

const char kHex[] = "0123456789abcdef";

// Always four lowercase hex digits, so only code points up to U+FFFF fit; every caller here passes
// one.
void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8SeqLen(std::string_view s, size_t i, unsigned& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n;
  unsigned min;
  if (c < 0x80) { cp = c; return 1; }
  if ((c & 0xe0) == 0xc0) { n = 2; cp = c & 0x1f; min = 0x80; }
  else if ((c & 0xf0) == 0xe0) { n = 3; cp = c & 0x0f; min = 0x800; }
  else if ((c & 0xf8) == 0xf0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Rejects overlong forms (cp below the sequence's minimum), values past U+10FFFF and surrogates,
  // besides truncated or badly continued sequences.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Shortest round-trip digits, laid out as Go's encoder does: plain decimal
// for 1e-6 <= |d| < 1e21, otherwise exponent form with "e-7" not "e-07".
void writeNumber(std::string& out, double d) {
  // NaN and infinities have no JSON form and are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  std::string s = fmt::format("{}", d);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  // Split into digits and decimal exponent: value = 0.DIGITS * 10^point.
  std::string digits;
  int point = 0;
  size_t e = s.find_first_of("eE");
  std::string mant = e == std::string::npos ? s : s.substr(0, e);
  int exp10 = e == std::string::npos ? 0 : std::stoi(s.substr(e + 1));
  size_t dot = mant.find('.');
  std::string intPart = dot == std::string::npos ? mant : mant.substr(0, dot);
  std::string fracPart = dot == std::string::npos ? "" : mant.substr(dot + 1);
  digits = intPart + fracPart;
  // Example: 1.5e-7 prints as "1.5e-07", giving digits "15" and point 1-7=-6.
  point = static_cast<int>(intPart.size()) + exp10;
  size_t lead = digits.find_first_not_of('0');
  // All-zero digits mean a zero, printed without fraction or exponent.
  if (lead == std::string::npos) {
    out += sign + "0";
    return;
  }
  // Leading zeros shift the point left: "0.00012" has digits "000012" and point 1, becoming "12"
  // with point -3, later written as "0." plus three zeros plus "12".
  point -= static_cast<int>(lead);
  digits.erase(0, lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  double a = std::fabs(d);
  out += sign;
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // The exponent of the d.ddd form is one less than point; 1.5e-7 has point -6 and prints
    // "1.5e-7", while 1e21 has point 22 and prints "1e+21".
    int x = point - 1;
    out += x < 0 ? "e-" : "e+";
    std::string xs = std::to_string(x < 0 ? -x : x);
    if (xs.size() < 2 && x >= 0) xs = "0" + xs;
    out += xs;
    return;
  }
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // The point lies past the digits, so zeros pad the integer: 1e20 is "1" with point 21, and
    // twenty zeros follow.
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
}

void write(std::string& out, const boost::json::value& v, bool indent, int depth) {
  auto newline = [&](int d) {
    if (!indent) return;
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: writeNumber(out, v.get_double()); break;
    case boost::json::kind::string: appendJsonString(out, v.get_string()); break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      // Empty containers stay on one line even when indenting.
      if (a.empty()) { out += "[]"; break; }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) { out += "{}"; break; }
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendJsonString(out, kv.key());
        out += indent ? ": " : ":";
        write(out, kv.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendU(out, c); break;
        default:
          if (c < 0x20) appendU(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = utf8SeqLen(s, i, cp);
    // A bad byte becomes one replacement escape and only that byte is skipped, so the next byte is
    // tried as a fresh sequence start.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid sequences are copied as raw bytes, except these two line separators, which are
    // escaped.
    if (cp == 0x2028 || cp == 0x2029) appendU(out, cp);
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string jsonWrite(const boost::json::value& v) {
  std::string out;
  write(out, v, false, 0);
  return out;
}

std::string jsonWriteIndented(const boost::json::value& v) {
  std::string out;
  write(out, v, true, 0);
  return out;
}

}  // namespace ovry
