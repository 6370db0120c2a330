#pragma once
// QUIC variable-length integers (RFC 9000 §16): the two top bits of the first
// byte give the length. Writers use the shortest form; readers accept any.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ovry {

inline constexpr uint64_t maxVarInt1 = 63;
inline constexpr uint64_t maxVarInt2 = 16383;
inline constexpr uint64_t maxVarInt4 = 1073741823;
inline constexpr uint64_t maxVarInt8 = 4611686018427387903ULL;

// Encoded length of v: 1, 2, 4 or 8; 0 when v does not fit into 62 bits.
constexpr size_t varintLen(uint64_t v) {
  if (v <= maxVarInt1) return 1;
  if (v <= maxVarInt2) return 2;
  if (v <= maxVarInt4) return 4;
  if (v <= maxVarInt8) return 8;
  return 0;
}

// Writes v in its shortest form at p (room for varintLen(v) bytes is the
// caller's duty) and returns the length written; 0 when v is too large.
inline size_t varintPut(uint8_t* p, uint64_t v) {
  size_t n = varintLen(v);
  switch (n) {
    case 1: p[0] = static_cast<uint8_t>(v); break;
    case 2: p[0] = static_cast<uint8_t>(0x40 | (v >> 8)); p[1] = static_cast<uint8_t>(v); break;
    case 4:
      p[0] = static_cast<uint8_t>(0x80 | (v >> 24));
      p[1] = static_cast<uint8_t>(v >> 16); p[2] = static_cast<uint8_t>(v >> 8); p[3] = static_cast<uint8_t>(v);
      break;
    case 8:
      p[0] = static_cast<uint8_t>(0xc0 | (v >> 56));
      for (int i = 1; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
      break;
    default: break;
  }
  return n;
}

// Length of a varint from its first byte.
constexpr size_t varintLenFromFirstByte(uint8_t b) { return size_t{1} << (b >> 6); }

struct VarintRead {
  uint64_t value;
  size_t length;
};

// Reads one varint from the start of `in`; nullopt when it is cut short.
inline std::optional<VarintRead> varintParse(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  size_t n = varintLenFromFirstByte(in[0]);
  if (in.size() < n) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return VarintRead{v, n};
}

}  // namespace ovry
