// Header codec: packet-number arithmetic (RFC 9000 Appendix A), long and
// short header round trips, coalesced packets, Version Negotiation, stateless
// reset detection, and truncated input that must be dropped.

#include "quic/packet.h"

#include <gtest/gtest.h>

namespace ovry::quic {
namespace {

TEST(QuicPacket, PacketNumberDecoding) {
  // Each case gives the largest packet number received, the truncated value on the wire, its
  // length in bytes and the full number expected.
  struct Case {
    uint64_t largest;
    uint64_t truncated;
    size_t len;
    uint64_t want;
  } cases[] = {
      {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // the RFC's example
      {0xfe, 0x00, 1, 0x100},               // wraps forward past a byte
      {0xff, 0x01, 1, 0x101},
      {0x100, 0xff, 1, 0xff},               // slightly older packet
      {0x12345678, 0x5678, 2, 0x12345678},  // duplicate of the largest
      {(uint64_t{1} << 62) - 2, 0xff, 1, (uint64_t{1} << 62) - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodePacketNumber(c.largest, true, c.truncated, c.len), c.want) << c.largest;
  }
  // When the flag is false, both checks expect the truncated value back unchanged.
  EXPECT_EQ(decodePacketNumber(0, false, 0, 1), 0u);
  EXPECT_EQ(decodePacketNumber(0, false, 5, 4), 5u);
}

TEST(QuicPacket, PacketNumberLength) {
  // With nothing acknowledged, packet 0 needs one byte.
  EXPECT_EQ(packetNumberLength(0, std::nullopt), 1u);
  // The gap is 0xac5c02 - 0xabe8b3 = 29519. Twice that (59038) fits in 16 bits, so 2 bytes are
  // used.
  EXPECT_EQ(packetNumberLength(0xac5c02, 0xabe8b3), 2u);  // RFC 9000 §17.1
  // The gap is 65611, and twice that (131222) exceeds 65536, so 3 bytes are needed.
  EXPECT_EQ(packetNumberLength(0xace8fe, 0xabe8b3), 3u);
  // A gap of 2^30 needs a window of 2^31, so 4 bytes are needed.
  EXPECT_EQ(packetNumberLength(1u << 30, 0), 4u);
  // Every length chosen must decode back for the receiver that saw largestAcked.
  for (uint64_t acked : {uint64_t{0}, uint64_t{1000}, uint64_t{1} << 20}) {
    for (uint64_t d : {uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{40000}, uint64_t{9000000}}) {
      uint64_t pn = acked + d;
      size_t n = packetNumberLength(pn, acked);
      // Keeps the low 8n bits that would go on the wire, for example pn & 0xffff when n is 2.
      uint64_t trunc = pn & ((uint64_t{1} << (8 * n)) - 1);
      EXPECT_EQ(decodePacketNumber(acked, true, trunc, n), pn) << acked << "+" << d;
    }
  }
}

TEST(QuicPacket, CoalescedLongAndShortHeaders) {
  ConnectionId dcid(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  ConnectionId scid(std::vector<uint8_t>{9, 9, 9, 9});
  Bytes token = {0xaa, 0xbb, 0xcc};
  Bytes d(200);
  // Initial with a token, 20 bytes of payload after the packet number.
  size_t h1 = writeLongHeader(d.data(), PacketType::Initial, dcid, scid, token, 5, 2);
  EXPECT_EQ(h1, longHeaderSize(dcid, scid, token.size(), 2));
  // Length counts the 2-byte packet number plus the 20 payload bytes, so the first packet ends at
  // h1 + 20.
  setLongHeaderLength(d.data(), h1 - 2, 2 + 20);
  size_t end1 = h1 + 20;
  size_t h2 = writeLongHeader(d.data() + end1, PacketType::Handshake, dcid, scid, {}, 7, 1);
  setLongHeaderLength(d.data() + end1, h2 - 1, 1 + 30);
  size_t end2 = end1 + h2 + 30;
  size_t h3 = writeShortHeader(d.data() + end2, dcid, true, 9, 4);
  d.resize(end2 + h3 + 25);

  // The DCID length is passed in because a short header does not encode it; long headers carry
  // their own lengths.
  auto p1 = parsePacketHeader(d, dcid.len);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->kind, PacketKind::Initial);
  EXPECT_EQ(p1->dcid, dcid);
  EXPECT_EQ(p1->scid, scid);
  EXPECT_EQ(Bytes(p1->token.begin(), p1->token.end()), token);
  EXPECT_EQ(p1->pnOffset, h1 - 2);
  EXPECT_EQ(p1->packetLen, end1);

  auto p2 = parsePacketHeader(ByteView(d).subspan(end1), dcid.len);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->kind, PacketKind::Handshake);
  EXPECT_TRUE(p2->token.empty());
  EXPECT_EQ(p2->packetLen, end2 - end1);

  auto p3 = parsePacketHeader(ByteView(d).subspan(end2), dcid.len);
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->kind, PacketKind::OneRtt);
  EXPECT_EQ(p3->dcid, dcid);
  // A short header's packet number follows the first byte and the DCID.
  EXPECT_EQ(p3->pnOffset, 1 + dcid.len);
  EXPECT_EQ(d[end2] & 0x04, 0x04);  // key phase
  EXPECT_EQ(p3->packetLen, d.size() - end2);

  // Any truncation of the first packet's header or a Length past the end is dropped.
  for (size_t n = 0; n < end1; ++n) {
    auto p = parsePacketHeader(ByteView(d).first(n), dcid.len);
    EXPECT_FALSE(p && p->packetLen > n) << n;
  }
}

TEST(QuicPacket, RejectsMalformedHeaders) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"fixed bit clear (short)", {0x00, 1, 2, 3}},
      {"fixed bit clear (long)", {0x80, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"unknown version", {0xc0, 0xff, 0, 0, 0x1d, 0, 0, 0, 0}},
      {"dcid longer than 20", {0xc0, 0, 0, 0, 1, 21}},
      {"token length past the end", {0xc0, 0, 0, 0, 1, 0, 0, 0x10}},
      {"empty", {}},
  };
  // A DCID length of 0 is passed for every case; each of them must fail to parse.
  for (const auto& c : cases) EXPECT_FALSE(parsePacketHeader(c.bytes, 0)) << c.name;
}

TEST(QuicPacket, VersionNegotiationAndStatelessReset) {
  Bytes vn = {0x80, 0, 0, 0, 0, 2, 0xa, 0xb, 1, 0xc, 0xff, 0, 0, 0x1d, 0x6b, 0x33, 0x43, 0xcf};
  auto h = parsePacketHeader(vn, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, PacketKind::VersionNegotiation);
  EXPECT_EQ(versionNegotiationVersions(*h), (std::vector<uint32_t>{0xff00001d, 0x6b3343cf}));

  std::array<uint8_t, 16> token{};
  for (size_t i = 0; i < 16; ++i) token[i] = static_cast<uint8_t>(0xf0 + i);
  // Filler bytes followed by the 16-byte token in the last 16 positions.
  Bytes reset(30, 0x41);
  std::copy(token.begin(), token.end(), reset.end() - 16);
  EXPECT_TRUE(matchesStatelessReset(reset, token));
  // Flipping one bit of the trailing token stops the match.
  reset.back() ^= 1;
  EXPECT_FALSE(matchesStatelessReset(reset, token));
  // The same token at the end of a 20-byte datagram is rejected, so the datagram's length is
  // checked as well as its tail.
  Bytes tooShort(20, 0x41);
  std::copy(token.begin(), token.end(), tooShort.end() - 16);
  EXPECT_FALSE(matchesStatelessReset(tooShort, token));
}

}  // namespace
}  // namespace ovry::quic
