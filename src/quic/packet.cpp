/*
 * Reads and writes QUIC version 1 packet headers, and checks Retry packets and stateless resets.
 * parsePacketHeader reads the first packet of a datagram and reports where its packet number
 * starts and how long the packet is, so the caller can step by packetLen to the next coalesced
 * packet. The writers put the packet number last. A long header gets a 2-byte Length placeholder
 * that setLongHeaderLength fills in once the sealed size is known. packetNumberLength picks how
 * many bytes a packet number is sent with, and decodePacketNumber rebuilds the full number from
 * those bytes.
 */
#include "quic/packet.h"

#include <cstring>

#include "base/varint.h"

namespace ovry::quic {

std::optional<PacketHeader> parsePacketHeader(ByteView in, size_t shortDcidLen) {
  if (in.empty()) return std::nullopt;
  PacketHeader h;
  const uint8_t first = in[0];
  if ((first & 0x80) == 0) {
    // Short header: fixed bit must be set in v1.
    if ((first & 0x40) == 0) return std::nullopt;
    // A short header carries no DCID length, so the caller's shortDcidLen decides where the packet
    // number starts. It has no Length field either, so the packet runs to the end of the datagram.
    if (in.size() < 1 + shortDcidLen) return std::nullopt;
    h.kind = PacketKind::OneRtt;
    h.version = kVersion1;
    h.dcid = ConnectionId(in.subspan(1, shortDcidLen));
    h.pnOffset = 1 + shortDcidLen;
    h.packetLen = in.size();
    return h;
  }
  // Long header invariant: version, DCID, SCID.
  if (in.size() < 7) return std::nullopt;
  // The version is read big-endian from bytes 1 to 4.
  h.version = (uint32_t{in[1]} << 24) | (uint32_t{in[2]} << 16) | (uint32_t{in[3]} << 8) | in[4];
  size_t p = 5;
  size_t dlen = in[p++];
  // The test is >= rather than >, so at least one byte is left after the DCID for the SCID length
  // read just below.
  if (dlen > kMaxConnectionIdLen || p + dlen >= in.size()) return std::nullopt;
  h.dcid = ConnectionId(in.subspan(p, dlen));
  p += dlen;
  size_t slen = in[p++];
  if (slen > kMaxConnectionIdLen || p + slen > in.size()) return std::nullopt;
  h.scid = ConnectionId(in.subspan(p, slen));
  p += slen;

  // Version 0 is checked before the fixed bit and the type bits because Version Negotiation uses
  // neither; everything after the SCID is the version list.
  if (h.version == 0) {
    h.kind = PacketKind::VersionNegotiation;
    h.versions = in.subspan(p);
    h.packetLen = in.size();
    return h;
  }
  if (h.version != kVersion1) return std::nullopt;
  if ((first & 0x40) == 0) return std::nullopt;

  // Bits 4 and 5 of the first byte select the long packet type.
  switch ((first >> 4) & 0x03) {
    case 0: h.kind = PacketKind::Initial; break;
    case 1: h.kind = PacketKind::ZeroRtt; break;
    case 2: h.kind = PacketKind::Handshake; break;
    default: h.kind = PacketKind::Retry; break;
  }
  if (h.kind == PacketKind::Retry) {
    // A Retry has no Length or packet number: the bytes between the SCID and the trailing
    // integrity tag are the token.
    if (in.size() < p + kAeadTagLen) return std::nullopt;
    h.token = in.subspan(p, in.size() - p - kAeadTagLen);
    h.packetLen = in.size();
    return h;
  }
  if (h.kind == PacketKind::Initial) {
    auto tl = varintParse(in.subspan(p));
    if (!tl) return std::nullopt;
    p += tl->length;
    // The token length is compared with the bytes left rather than adding it to p, so a huge
    // varint cannot wrap the sum.
    if (tl->value > in.size() - p) return std::nullopt;
    h.token = in.subspan(p, tl->value);
    p += tl->value;
  }
  auto len = varintParse(in.subspan(p));
  if (!len) return std::nullopt;
  p += len->length;
  if (len->value > in.size() - p) return std::nullopt;
  h.pnOffset = p;
  // The packet ends at p + Length, and any bytes after it belong to a coalesced packet. Example: p
  // 30 and Length 500 in a 1200-byte datagram give packetLen 530, so the next packet starts at
  // offset 530.
  h.packetLen = p + len->value;
  return h;
}

// Example: pn 300 with largest acknowledged 100 gives 200 * 2 = 400, which is at least 256, so 2
// bytes. With nothing acknowledged, pn 10 gives (10 + 1) * 2 = 22, so 1 byte.
size_t packetNumberLength(uint64_t pn, std::optional<uint64_t> largestAcked) {
  // Twice the distance to the largest acknowledged, plus one bit of margin.
  uint64_t range = largestAcked ? pn - *largestAcked : pn + 1;
  range *= 2;
  if (range < (uint64_t{1} << 8)) return 1;
  if (range < (uint64_t{1} << 16)) return 2;
  if (range < (uint64_t{1} << 24)) return 3;
  return 4;
}

// Rebuilds the number closest to the one expected next. Example: largestReceived 250, pnLen 1,
// truncated 2: expected 251, win 256, hwin 128, candidate (251 & ~255) | 2 = 2. Since 2 + 128 <=
// 251, the result is 258.
uint64_t decodePacketNumber(uint64_t largestReceived, bool anyReceived, uint64_t truncated, size_t pnLen) {
  const uint64_t expected = anyReceived ? largestReceived + 1 : 0;
  const uint64_t win = uint64_t{1} << (pnLen * 8);
  const uint64_t hwin = win / 2;
  const uint64_t mask = win - 1;
  const uint64_t candidate = (expected & ~mask) | truncated;
  // A candidate at least half a window below the expected number moves up one window, unless that
  // would pass 2^62. A candidate more than half a window above moves down one window, unless it is
  // already in the first window.
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

namespace {
uint8_t longTypeBits(PacketType t) {
  switch (t) {
    case PacketType::Initial: return 0;
    case PacketType::ZeroRtt: return 1;
    case PacketType::Handshake: return 2;
    default: return 0;
  }
}

size_t putPn(uint8_t* out, uint64_t pn, size_t pnLen) {
  // Writes the low pnLen bytes of pn, most significant byte first.
  for (size_t i = 0; i < pnLen; ++i) out[i] = static_cast<uint8_t>(pn >> (8 * (pnLen - 1 - i)));
  return pnLen;
}
}  // namespace

size_t longHeaderSize(const ConnectionId& dcid, const ConnectionId& scid, size_t tokenLen, size_t pnLen) {
  // Counts 4 bytes of version, the three length bytes, the token varint and the token, and 2 bytes
  // for Length, because writeLongHeader always writes Length in the 2-byte form.
  return 1 + 4 + 1 + dcid.len + 1 + scid.len + varintLen(tokenLen) + tokenLen + 2 + pnLen;
}

size_t writeLongHeader(uint8_t* out, PacketType type, const ConnectionId& dcid, const ConnectionId& scid,
                       ByteView token, uint64_t pn, size_t pnLen) {
  uint8_t* p = out;
  *p++ = static_cast<uint8_t>(0xc0 | (longTypeBits(type) << 4) | (pnLen - 1));
  *p++ = 0;
  *p++ = 0;
  *p++ = 0;
  *p++ = 1;
  *p++ = static_cast<uint8_t>(dcid.len);
  std::memcpy(p, dcid.bytes.data(), dcid.len);
  p += dcid.len;
  *p++ = static_cast<uint8_t>(scid.len);
  std::memcpy(p, scid.bytes.data(), scid.len);
  p += scid.len;
  // Only Initial packets carry a token field, including a zero length when there is no token.
  if (type == PacketType::Initial) {
    p += varintPut(p, token.size());
    if (!token.empty()) std::memcpy(p, token.data(), token.size());
    p += token.size();
  }
  // Length: always the 2-byte form so it can be filled in afterwards.
  *p++ = 0x40;
  *p++ = 0;
  p += putPn(p, pn, pnLen);
  return static_cast<size_t>(p - out);
}

void setLongHeaderLength(uint8_t* pkt, size_t pnOffset, size_t lengthValue) {
  // Writes a 2-byte varint: 01 in the top two bits and 14 bits of lengthValue. Example: 1100
  // (0x44C) is written as 0x44 0x4C.
  pkt[pnOffset - 2] = static_cast<uint8_t>(0x40 | ((lengthValue >> 8) & 0x3f));
  pkt[pnOffset - 1] = static_cast<uint8_t>(lengthValue);
}

size_t writeShortHeader(uint8_t* out, const ConnectionId& dcid, bool keyPhase, uint64_t pn, size_t pnLen) {
  uint8_t* p = out;
  *p++ = static_cast<uint8_t>(0x40 | (keyPhase ? 0x04 : 0) | (pnLen - 1));
  std::memcpy(p, dcid.bytes.data(), dcid.len);
  p += dcid.len;
  p += putPn(p, pn, pnLen);
  return static_cast<size_t>(p - out);
}

std::vector<uint32_t> versionNegotiationVersions(const PacketHeader& h) {
  std::vector<uint32_t> out;
  // A final group of fewer than 4 bytes is ignored.
  for (size_t i = 0; i + 4 <= h.versions.size(); i += 4) {
    const uint8_t* v = h.versions.data() + i;
    out.push_back((uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3]);
  }
  return out;
}

bool verifyRetry(ByteView retryPacket, ByteView originalDcid) {
  // Anything too short to hold a tag and the minimal long-header fields is rejected before the tag
  // is computed.
  if (retryPacket.size() < kAeadTagLen + 7) return false;
  auto tag = retryIntegrityTag(originalDcid, retryPacket.first(retryPacket.size() - kAeadTagLen));
  if (!tag) return false;
  uint8_t diff = 0;
  const uint8_t* got = retryPacket.data() + retryPacket.size() - kAeadTagLen;
  // All tag bytes are folded into diff before the result is decided; the loop does not stop at the
  // first mismatch.
  for (size_t i = 0; i < kAeadTagLen; ++i) diff |= static_cast<uint8_t>(got[i] ^ (*tag)[i]);
  return diff == 0;
}

bool matchesStatelessReset(ByteView datagram, const std::array<uint8_t, kStatelessResetTokenLen>& token) {
  // RFC 9000 §10.3: at least 21 bytes, short-header form, token at the end.
  if (datagram.size() < 21 || (datagram[0] & 0x80) != 0) return false;
  // The token is compared with the last kStatelessResetTokenLen bytes of the datagram.
  const uint8_t* t = datagram.data() + datagram.size() - kStatelessResetTokenLen;
  uint8_t diff = 0;
  for (size_t i = 0; i < kStatelessResetTokenLen; ++i) diff |= static_cast<uint8_t>(t[i] ^ token[i]);
  return diff == 0;
}

}  // namespace ovry::quic
