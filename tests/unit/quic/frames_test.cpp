/*
 * Unit tests for the QUIC frame codec. They cover frameSize, writeFrame and parseFrame round
 * trips, FrameReader walking a payload, ACK range encoding, the error codes for malformed input,
 * truncated input, the STREAM/CRYPTO fitting helpers, header-only writers and the per-packet-type
 * permission rules. Parsed frames point into the buffer they were parsed from, so every buffer and
 * string behind a span is kept alive for as long as the frames that use it.
 */
#include "quic/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ovry::quic {
namespace {

using Bytes = std::vector<uint8_t>;

// Views a string's bytes without copying. The string must outlive the span.
std::span<const uint8_t> sp(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Sizes the buffer with frameSize and checks that writeFrame fills it exactly, so the two always
// agree.
Bytes encode(const Frame& f) {
  Bytes out(frameSize(f));
  size_t n = writeFrame(f, out);
  EXPECT_EQ(n, out.size());
  return out;
}

struct RoundTrip {
  const char* name;
  Frame frame;
};

// Every frame kind survives write -> parse -> write unchanged, and the
// parser consumes exactly what the writer produced.
TEST(FramesTest, RoundTripEveryKind) {
  // Static storage, so the spans inside the cases stay valid throughout the loop.
  static const std::string data = "hello quic";
  static const std::string reason = "bye";
  static const uint8_t cid[] = {1, 2, 3, 4, 5, 6, 7, 8};
  NewConnectionIdFrame ncid{7, 3, cid, {}};
  for (int i = 0; i < 16; ++i) ncid.resetToken[i] = static_cast<uint8_t>(0xa0 + i);
  PathChallengeFrame pc;
  pc.data = {1, 2, 3, 4, 5, 6, 7, 8};
  PathResponseFrame pr;
  pr.data = {8, 7, 6, 5, 4, 3, 2, 1};
  const RoundTrip cases[] = {
      {"padding", PaddingFrame{5}},
      {"ping", PingFrame{}},
      {"reset", ResetStreamFrame{4, 0x101, 123456}},
      {"stop", StopSendingFrame{8, 0x3}},
      {"crypto", CryptoFrame{1000, sp(data)}},
      {"token", NewTokenFrame{sp(data)}},
      {"stream len off fin", StreamFrame{4, 70000, sp(data), true, true}},
      {"stream no offset", StreamFrame{0, 0, sp(data), false, true}},
      {"stream empty fin", StreamFrame{12, 99, {}, true, true}},
      {"maxdata", MaxDataFrame{20 << 20}},
      {"maxstreamdata", MaxStreamDataFrame{4, 8 << 20}},
      {"maxstreams bidi", MaxStreamsFrame{true, 100}},
      {"maxstreams uni", MaxStreamsFrame{false, uint64_t{1} << 60}},
      {"datablocked", DataBlockedFrame{12345}},
      {"streamdatablocked", StreamDataBlockedFrame{8, 777}},
      {"streamsblocked", StreamsBlockedFrame{false, 3}},
      {"ncid", ncid},
      {"rcid", RetireConnectionIdFrame{2}},
      {"challenge", pc},
      {"response", pr},
      {"close transport", ConnectionCloseFrame{false, 0x0a, 0x08, sp(reason)}},
      {"close app", ConnectionCloseFrame{true, 0x100, 0, {}}},
      {"handshake done", HandshakeDoneFrame{}},
      {"datagram len", DatagramFrame{sp(data), true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = encode(c.frame);
    Frame parsed;
    FrameError err;
    ASSERT_EQ(parseFrame(wire, parsed, err), wire.size()) << err.reason;
    EXPECT_EQ(parsed.index(), c.frame.index());
    EXPECT_EQ(frameTypeOf(parsed), frameTypeOf(c.frame));
    // Re-encoding the parsed frame must reproduce the same bytes, so parse loses nothing the
    // writer put in.
    EXPECT_EQ(encode(parsed), wire);
    // Too small a buffer writes nothing.
    Bytes small(wire.size() - 1);
    // A buffer one byte short gets no partial frame.
    EXPECT_EQ(writeFrame(c.frame, small), 0u);
  }
}

// Frames that run to the end of the packet (no length field).
TEST(FramesTest, StreamAndDatagramWithoutLengthTakeTheRest) {
  const std::string data = "tail bytes";
  // The last flag is false, so no length field is written and the data runs to the end of the
  // buffer.
  Bytes wire = encode(StreamFrame{4, 5, sp(data), true, false});
  Frame f;
  FrameError err;
  ASSERT_EQ(parseFrame(wire, f, err), wire.size());
  auto& s = std::get<StreamFrame>(f);
  EXPECT_EQ(s.streamId, 4u);
  EXPECT_EQ(s.offset, 5u);
  EXPECT_TRUE(s.fin);
  EXPECT_EQ(std::string(s.data.begin(), s.data.end()), data);
  // Zero-copy: the data points into the packet.
  EXPECT_EQ(s.data.data(), wire.data() + wire.size() - data.size());

  wire = encode(DatagramFrame{sp(data), false});
  ASSERT_EQ(parseFrame(wire, f, err), wire.size());
  EXPECT_EQ(std::get<DatagramFrame>(f).data.size(), data.size());
}

TEST(FramesTest, PaddingRunIsOneFrameAndReaderWalksPayload) {
  // Three zero bytes, a PING, one zero byte, then HANDSHAKE_DONE. Adjacent zero bytes become one
  // PaddingFrame whose length is the run.
  Bytes payload = {0x00, 0x00, 0x00, 0x01, 0x00, 0x1e};
  FrameReader r(payload);
  Frame f;
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(std::get<PaddingFrame>(f).length, 3u);
  ASSERT_TRUE(r.next(f));
  EXPECT_TRUE(std::holds_alternative<PingFrame>(f));
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(std::get<PaddingFrame>(f).length, 1u);
  ASSERT_TRUE(r.next(f));
  EXPECT_TRUE(std::holds_alternative<HandshakeDoneFrame>(f));
  EXPECT_FALSE(r.next(f));
  EXPECT_FALSE(r.failed());
}

TEST(FramesTest, AckRangesDecodeAndEncode) {
  // Ranges 100..95, 90..90, 80..70 written from the tracker's form.
  const AckRange ranges[] = {{95, 100}, {90, 90}, {70, 80}};
  EcnCounts ecn{1, 2, 3};
  Bytes buf(64);
  size_t written = 0;
  // Delay 10 with ECN counts. written reports how many ranges made it into the frame.
  size_t n = writeAckFrame(buf, ranges, 10, &ecn, &written);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(written, 3u);
  // Hand-checked encoding: type, largest, delay, count, first, gap, len, gap, len, ecn.
  Bytes expect = {0x03, 0x40, 100, 10, 2, 5, 3, 0, 8, 10, 1, 2, 3};
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), expect);

  Frame f;
  FrameError err;
  ASSERT_EQ(parseFrame(std::span(buf.data(), n), f, err), n);
  const auto& a = std::get<AckFrame>(f);
  EXPECT_EQ(a.largestAcked, 100u);
  EXPECT_EQ(a.smallestAcked, 70u);
  EXPECT_TRUE(a.hasEcn);
  EXPECT_EQ(a.ecn.ce, 3u);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const AckRange& r : a.ranges()) got.emplace_back(r.smallest, r.largest);
  std::vector<std::pair<uint64_t, uint64_t>> want = {{95, 100}, {90, 90}, {70, 80}};
  EXPECT_EQ(got, want);
}

TEST(FramesTest, AckWriterDropsLowestRangesWhenShortOfRoom) {
  std::vector<AckRange> ranges;
  // 100 two-packet ranges, each one packet apart: {999,1000}, {996,997}, and so on down.
  for (uint64_t i = 0; i < 100; ++i) ranges.push_back({1000 - i * 3 - 1, 1000 - i * 3});
  Bytes buf(40);
  size_t written = 0;
  size_t n = writeAckFrame(buf, ranges, 0, nullptr, &written);
  ASSERT_GT(n, 0u);
  EXPECT_LT(written, ranges.size());
  EXPECT_LE(n, buf.size());
  Frame f;
  FrameError err;
  ASSERT_EQ(parseFrame(std::span(buf.data(), n), f, err), n);
  size_t count = 0;
  // The ranges that fit are a prefix of the input, so the highest ones are kept.
  for (const AckRange& r : std::get<AckFrame>(f).ranges()) {
    EXPECT_EQ(r.largest, ranges[count].largest);
    EXPECT_EQ(r.smallest, ranges[count].smallest);
    ++count;
  }
  EXPECT_EQ(count, written);
  // Nothing fits: 0.
  Bytes tiny(2);
  // Two bytes cannot hold even the first range, so nothing is written.
  EXPECT_EQ(writeAckFrame(tiny, ranges, 0, nullptr), 0u);
}

struct Bad {
  const char* name;
  Bytes wire;
  TransportError code;
};

TEST(FramesTest, MalformedFramesAreRejectedWithTheRightCode) {
  const auto FE = TransportError::FrameEncodingError;
  Bytes tooLongCid = {0x18, 1, 0, 21};
  tooLongCid.resize(4 + 21 + 16, 0xaa);
  Bytes goodCid = {0x18, 1, 0, 4, 1, 2, 3, 4};
  goodCid.resize(8 + 15, 0);  // token one byte short
  const Bad cases[] = {
      {"unknown type", {0x20}, FE},
      {"unknown two-byte type", {0x40, 0x40}, FE},
      {"ack first range above largest", {0x02, 5, 0, 0, 6}, FE},
      {"ack gap below zero", {0x02, 5, 0, 1, 2, 2, 0}, FE},
      {"ack range below zero", {0x02, 10, 0, 1, 0, 0, 9}, FE},
      {"ack truncated ranges", {0x02, 10, 0, 3, 0, 0}, FE},
      {"ack ecn truncated", {0x03, 10, 0, 0, 0, 1, 1}, FE},
      {"stream length past end", {0x0a, 4, 10, 'a', 'b'}, FE},
      {"stream beyond 2^62", {0x0e, 4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 'a', 'b'}, FE},
      {"crypto beyond 2^62", {0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 'a'}, FE},
      {"crypto length past end", {0x06, 0, 5, 'a'}, FE},
      {"empty new token", {0x07, 0}, FE},
      {"max streams above 2^60", {0x12, 0xd0, 0, 0, 0, 0, 0, 0, 1}, FE},
      {"streams blocked above 2^60", {0x17, 0xd0, 0, 0, 0, 0, 0, 0, 1}, FE},
      {"ncid zero length", {0x18, 1, 0, 0}, FE},
      {"ncid 21 bytes", tooLongCid, FE},
      {"ncid retire above sequence", {0x18, 1, 2, 1, 9}, FE},
      {"ncid token short", goodCid, FE},
      {"path challenge short", {0x1a, 1, 2, 3}, FE},
      {"close reason past end", {0x1c, 1, 0, 9, 'x'}, FE},
      {"datagram length past end", {0x31, 4, 'x'}, FE},
      {"varint cut", {0x10, 0x80, 0}, FE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    FrameError err;
    // Failure is a zero return plus a code in err. FrameReader then reports failed(), unlike the
    // clean end of input checked above.
    EXPECT_EQ(parseFrame(c.wire, f, err), 0u);
    EXPECT_EQ(err.code, c.code);
    FrameReader r(c.wire);
    EXPECT_FALSE(r.next(f));
    EXPECT_TRUE(r.failed());
  }
}

// Any cut through a frame with explicit lengths fails cleanly, and a
// reader never consumes past the input (ASan would catch a read).
TEST(FramesTest, EveryTruncationFailsWithoutOverread) {
  const std::string data = "0123456789";
  static const uint8_t cid[] = {9, 9, 9, 9};
  const Frame frames[] = {
      AckFrame{},
      ResetStreamFrame{1000, 2000, 3000},
      CryptoFrame{10, sp(data)},
      StreamFrame{4, 300, sp(data), false, true},
      NewConnectionIdFrame{5, 1, cid, {}},
      ConnectionCloseFrame{false, 1, 2, sp(data)},
      DatagramFrame{sp(data), true},
  };
  for (const Frame& fr : frames) {
    Bytes wire = encode(fr);
    // Every proper prefix, from one byte up, must be refused.
    for (size_t cut = 1; cut < wire.size(); ++cut) {
      std::vector<uint8_t> piece(wire.begin(), wire.begin() + cut);
      Frame f;
      FrameError err;
      EXPECT_EQ(parseFrame(piece, f, err), 0u) << frameTypeName(frameTypeOf(fr)) << " cut " << cut;
    }
  }
}

TEST(FramesTest, StreamDataFittingIsExact) {
  for (uint64_t offset : {uint64_t{0}, uint64_t{60}, uint64_t{70000}, uint64_t{1} << 40}) {
    for (bool withLen : {true, false}) {
      // Every size up to 200, then steps of 37, covering both one- and two-byte length varints.
      for (size_t space = 0; space < 20000; space += (space < 200 ? 1 : 37)) {
        uint64_t n = streamDataFitting(4, offset, space, withLen);
        if (n == 0) {
          // Zero means not even a one-byte payload fits.
          EXPECT_GT(streamFrameHeaderSize(4, offset, 1, withLen) + 1, space);
          continue;
        }
        // n is the largest payload that fits. The header for n bytes plus n fits in space, and one
        // more byte would not, even where the length varint grows with n.
        EXPECT_LE(streamFrameHeaderSize(4, offset, n, withLen) + n, space);
        EXPECT_GT(streamFrameHeaderSize(4, offset, n + 1, withLen) + n + 1, space);
      }
    }
  }
  for (size_t space = 0; space < 20000; ++space) {
    uint64_t n = cryptoDataFitting(500, space);
    if (n) {
      EXPECT_LE(cryptoFrameHeaderSize(500, n) + n, space);
    }
    // The bound also holds when the answer is 0: one byte more never fits.
    EXPECT_GT(cryptoFrameHeaderSize(500, n + 1) + n + 1, space);
  }
}

TEST(FramesTest, HeaderWritersMatchFullFrames) {
  const std::string data = "payload";
  Bytes full = encode(StreamFrame{8, 1234, sp(data), true, true});
  Bytes buf(64);
  // Writes only the header. The caller copies the data straight after it, and the result must
  // equal the fully encoded frame.
  size_t h = writeStreamFrameHeader(buf, 8, 1234, data.size(), true, true);
  ASSERT_EQ(h, streamFrameHeaderSize(8, 1234, data.size(), true));
  std::memcpy(buf.data() + h, data.data(), data.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + h + data.size()), full);

  full = encode(CryptoFrame{77, sp(data)});
  h = writeCryptoFrameHeader(buf, 77, data.size());
  std::memcpy(buf.data() + h, data.data(), data.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + h + data.size()), full);

  full = encode(DatagramFrame{sp(data), true});
  h = writeDatagramFrameHeader(buf, data.size(), true);
  std::memcpy(buf.data() + h, data.data(), data.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + h + data.size()), full);
}

TEST(FramesTest, FramesPermittedPerPacketType) {
  using PT = PacketType;
  struct Row {
    uint64_t type;
    bool initial, zeroRtt, handshake, oneRtt;
  };
  // For each frame type: whether it is allowed in Initial, 0-RTT, Handshake and 1-RTT packets.
  const Row rows[] = {
      {0x00, true, true, true, true},     // PADDING
      {0x01, true, true, true, true},     // PING
      {0x02, true, false, true, true},    // ACK
      {0x03, true, false, true, true},    // ACK_ECN
      {0x04, false, true, false, true},   // RESET_STREAM
      {0x06, true, false, true, true},    // CRYPTO
      {0x07, false, false, false, true},  // NEW_TOKEN
      {0x0f, false, true, false, true},   // STREAM
      {0x10, false, true, false, true},   // MAX_DATA
      {0x18, false, true, false, true},   // NEW_CONNECTION_ID
      {0x1a, false, true, false, true},   // PATH_CHALLENGE
      {0x1b, false, false, false, true},  // PATH_RESPONSE
      {0x1c, true, true, true, true},     // CONNECTION_CLOSE transport
      {0x1d, false, true, false, true},   // CONNECTION_CLOSE application
      {0x1e, false, false, false, true},  // HANDSHAKE_DONE
      {0x30, false, true, false, true},   // DATAGRAM
      {0x31, false, true, false, true},   // DATAGRAM with length
      {0x21, false, false, false, false}, // unknown
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(frameAllowedIn(r.type, PT::Initial), r.initial);
    EXPECT_EQ(frameAllowedIn(r.type, PT::ZeroRtt), r.zeroRtt);
    EXPECT_EQ(frameAllowedIn(r.type, PT::Handshake), r.handshake);
    EXPECT_EQ(frameAllowedIn(r.type, PT::OneRtt), r.oneRtt);
  }
  // PADDING, ACK and transport CONNECTION_CLOSE elicit no ACK. PING, STREAM and DATAGRAM do.
  EXPECT_FALSE(isAckEliciting(0x00));
  EXPECT_FALSE(isAckEliciting(0x02));
  EXPECT_FALSE(isAckEliciting(0x1c));
  EXPECT_TRUE(isAckEliciting(0x01));
  EXPECT_TRUE(isAckEliciting(0x08));
  EXPECT_TRUE(isAckEliciting(0x30));
  // PADDING counts toward bytes in flight even though it elicits no ACK. ACK does neither.
  EXPECT_TRUE(countsInFlight(0x00));
  EXPECT_FALSE(countsInFlight(0x02));
}

}  // namespace
}  // namespace ovry::quic
