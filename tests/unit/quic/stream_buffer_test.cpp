/*
 * Tests the stream byte buffers: RangeSet's half-open ranges, RecvBuffer's reassembly, read window
 * and final-size rules, and SendBuffer's choice of what to send next. A SendBuffer piece comes
 * from next, its bytes are read with copy, and onSent records it. After that, onAcked and onLost
 * report what happened to it, and the following calls to next reflect those reports. Both buffers
 * take their memory from a ChunkPool, and the tests check that chunks return to the pool.
 */
#include "quic/stream_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace ovry::quic {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is ((from + i) * 131 + 7) truncated to 8 bits, so a misplaced offset shows up as wrong
// content.
Bytes pattern(size_t n, uint64_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((from + i) * 131 + 7);
  return b;
}

std::span<const uint8_t> slice(const Bytes& b, size_t off, size_t len) { return std::span(b).subspan(off, len); }

std::vector<std::pair<uint64_t, uint64_t>> rangesOf(const RangeSet& s) {
  std::vector<std::pair<uint64_t, uint64_t>> v;
  for (auto& r : s.ranges()) v.emplace_back(r.start, r.end);
  return v;
}

TEST(RangeSetTest, AddMergesAndRemoveSplits) {
  RangeSet s;
  // Ranges are half-open [start, end), so [20, 25) touches [10, 20) and the two merge.
  s.add(10, 20);
  s.add(30, 40);
  s.add(20, 25);  // adjacent: merges
  EXPECT_EQ(rangesOf(s), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 25}, {30, 40}}));
  s.add(0, 5);
  s.add(24, 31);  // bridges two
  EXPECT_EQ(rangesOf(s), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 5}, {10, 40}}));
  s.remove(15, 20);
  EXPECT_EQ(rangesOf(s), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 5}, {10, 15}, {20, 40}}));
  s.remove(3, 12);  // cuts two ranges
  EXPECT_EQ(rangesOf(s), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 3}, {12, 15}, {20, 40}}));
  EXPECT_TRUE(s.contains(20, 40));
  EXPECT_TRUE(s.contains(13, 14));
  EXPECT_FALSE(s.contains(14, 21));
  EXPECT_FALSE(s.contains(3, 4));
  // contiguousEnd gives the end of the range holding the offset, or the offset itself when no
  // range holds it: 0 gives 3, 3 gives 3, and 25 gives 40.
  EXPECT_EQ(s.contiguousEnd(0), 3u);
  EXPECT_EQ(s.contiguousEnd(3), 3u);
  EXPECT_EQ(s.contiguousEnd(25), 40u);
  s.remove(0, 100);
  EXPECT_TRUE(s.empty());
}

TEST(RecvBufferTest, ReassemblesOutOfOrderOverlappingDataAcrossChunks) {
  ChunkPool pool;
  RecvBuffer rb(pool, 1 << 20);
  // One chunk more than three full ones, so the data spans four chunks and four should be idle
  // once everything is consumed.
  const size_t total = 3 * kChunkSize + 123;
  Bytes data = pattern(total);
  // Second half first, then overlapping pieces of the first half.
  ASSERT_EQ(rb.write(total / 2, slice(data, total / 2, total - total / 2), true), TransportError::NoError);
  EXPECT_EQ(rb.readable(), 0u);
  // This overlaps the second half already stored, but nothing is readable while offset 0 is
  // missing.
  ASSERT_EQ(rb.write(100, slice(data, 100, total / 2), false), TransportError::NoError);
  EXPECT_EQ(rb.readable(), 0u);
  ASSERT_EQ(rb.write(0, slice(data, 0, 150), false), TransportError::NoError);
  EXPECT_EQ(rb.readable(), total);
  EXPECT_TRUE(rb.finalSizeKnown());
  Bytes got;
  // Zero-copy reads hand out at most one chunk at a time.
  while (rb.readable()) {
    auto v = rb.peek();
    ASSERT_FALSE(v.empty());
    EXPECT_LE(v.size(), kChunkSize);
    got.insert(got.end(), v.begin(), v.begin() + std::min<size_t>(v.size(), 5000));
    // Consuming at most 5000 bytes at a time also exercises partial consumption inside a chunk.
    rb.consume(std::min<size_t>(v.size(), 5000));
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(rb.finished());
  EXPECT_EQ(pool.idle(), 4u);  // every chunk went back
  // Late duplicates are harmless.
  EXPECT_EQ(rb.write(0, slice(data, 0, 10), false), TransportError::NoError);
  EXPECT_EQ(rb.readable(), 0u);
}

TEST(RecvBufferTest, CopyingReadsAndWindow) {
  ChunkPool pool;
  // The window is 1000 bytes beyond the read position, so at the start byte 1000 is out of bounds.
  RecvBuffer rb(pool, 1000);
  Bytes data = pattern(1000);
  EXPECT_EQ(rb.write(0, slice(data, 0, 1000), false), TransportError::NoError);
  EXPECT_EQ(rb.write(1000, slice(data, 0, 1), false), TransportError::FlowControlError);
  Bytes out(600);
  EXPECT_EQ(rb.read(out), 600u);
  EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 600));
  // The window moves with the read position.
  EXPECT_EQ(rb.write(1000, slice(data, 0, 600), false), TransportError::NoError);
  // After 600 bytes are read, the limit moves to 1600: 400 unread bytes plus the 600 new ones make
  // 1000 readable.
  EXPECT_EQ(rb.readable(), 1000u);
}

// The writes run in order and only the error from the last one, or from the reset, is compared;
// resetAt is the final size given to reset.
struct FinalCase {
  const char* name;
  std::vector<std::tuple<uint64_t, size_t, bool>> writes;  // offset, length, fin
  int resetAt;                                             // -1: none
  TransportError last;
};

TEST(RecvBufferTest, FinalSizeRules) {
  const auto FS = TransportError::FinalSizeError;
  const auto OK = TransportError::NoError;
  // A FIN fixes the final size. A different FIN, data past it, or a FIN below bytes already
  // received gives FinalSizeError, and a reset must equal any known final size and not fall below
  // received data.
  const FinalCase cases[] = {
      {"data beyond fin", {{0, 10, true}, {5, 10, false}}, -1, FS},
      {"fin moves down", {{0, 10, true}, {0, 5, true}}, -1, FS},
      {"fin moves up", {{0, 10, true}, {0, 12, true}}, -1, FS},
      {"fin below received", {{0, 10, false}, {0, 5, true}}, -1, FS},
      {"repeated fin", {{0, 10, true}, {5, 5, true}}, -1, OK},
      {"empty fin at end", {{0, 10, false}, {10, 0, true}}, -1, OK},
      {"data below fin", {{5, 5, true}, {0, 5, false}}, -1, OK},
      {"reset below received", {{0, 10, false}}, 5, FS},
      {"reset differs from fin", {{0, 10, true}}, 11, FS},
      {"reset matches fin", {{0, 10, true}}, 10, OK},
      {"reset above received", {{0, 10, false}}, 50, OK},
  };
  Bytes data = pattern(64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkPool pool;
    RecvBuffer rb(pool, 1 << 20);
    TransportError e = OK;
    // Every write takes the first len bytes of data whatever its offset, since only offsets,
    // lengths and FIN matter here.
    for (auto [off, len, fin] : c.writes) e = rb.write(off, slice(data, 0, len), fin);
    if (c.resetAt >= 0) {
      ASSERT_EQ(e, OK);
      e = rb.reset(static_cast<uint64_t>(c.resetAt));
      if (e == OK) {
        EXPECT_TRUE(rb.finished());
      }
    }
    EXPECT_EQ(e, c.last);
  }
}

TEST(SendBufferTest, NewDataRespectsLimitsAndCarriesFin) {
  ChunkPool pool;
  SendBuffer sb(pool);
  Bytes data = pattern(5000);
  sb.write(data);
  sb.finish();
  SendBuffer::Piece p;
  // next takes a length cap and a flow-control limit; with a limit of 2000, the first piece is
  // capped at 1200 and the second is cut to 800.
  ASSERT_TRUE(sb.next(1200, 2000, p));
  EXPECT_EQ(p.offset, 0u);
  EXPECT_EQ(p.length, 1200u);
  EXPECT_FALSE(p.fin);
  Bytes wire(p.length);
  sb.copy(p.offset, wire);
  EXPECT_EQ(wire, Bytes(data.begin(), data.begin() + 1200));
  sb.onSent(p);
  ASSERT_TRUE(sb.next(1200, 2000, p));
  EXPECT_EQ(p.length, 800u);  // flow-control limit
  sb.onSent(p);
  EXPECT_FALSE(sb.next(1200, 2000, p));
  EXPECT_TRUE(sb.blockedBy(2000));
  // With the limit raised, the rest goes out in one 3000-byte piece that reaches the end, so it
  // carries the FIN set by finish.
  ASSERT_TRUE(sb.next(10000, 10000, p));
  EXPECT_EQ(p.offset, 2000u);
  EXPECT_EQ(p.length, 3000u);
  EXPECT_TRUE(p.fin);
  sb.onSent(p);
  EXPECT_FALSE(sb.hasPending(10000));
}

TEST(SendBufferTest, LostRangesGoFirstAndAcksWin) {
  ChunkPool pool;
  SendBuffer sb(pool);
  Bytes data = pattern(3000);
  sb.write(data);
  SendBuffer::Piece p;
  for (uint64_t off = 0; off < 3000; off += 1000) {
    ASSERT_TRUE(sb.next(1000, UINT64_MAX, p));
    sb.onSent(p);
  }
  sb.onAcked(1000, 1000, false);
  // Only [0, 1000) and [2000, 3000) become lost, and they are resent before any new data.
  sb.onLost(0, 3000, false);  // a coarse loss report: the acked middle stays acked
  ASSERT_TRUE(sb.next(400, UINT64_MAX, p));
  EXPECT_TRUE(p.retransmission);
  EXPECT_EQ(p.offset, 0u);
  EXPECT_EQ(p.length, 400u);
  sb.onSent(p);
  // A retransmitted piece stays inside one lost range, so it stops at 1000 before the acked
  // middle, even with a 5000-byte cap.
  ASSERT_TRUE(sb.next(5000, UINT64_MAX, p));
  EXPECT_EQ(p.offset, 400u);
  EXPECT_EQ(p.length, 600u);
  sb.onSent(p);
  // A late ACK of the original third piece cancels its retransmission.
  sb.onAcked(2000, 1000, false);
  EXPECT_FALSE(sb.next(5000, UINT64_MAX, p));
  sb.onAcked(0, 1000, false);
  EXPECT_EQ(sb.unacked(), 0u);
  EXPECT_FALSE(sb.allAcked());  // no FIN yet
  sb.finish();
  // Once every byte is acked, finish leaves a zero-length piece at offset 3000 carrying only the
  // FIN, which can be lost and resent like data.
  ASSERT_TRUE(sb.next(5000, UINT64_MAX, p));
  EXPECT_EQ(p.length, 0u);
  EXPECT_TRUE(p.fin);
  sb.onSent(p);
  sb.onLost(p.offset, 0, true);
  ASSERT_TRUE(sb.next(5000, UINT64_MAX, p));  // FIN alone again
  EXPECT_TRUE(p.fin);
  sb.onSent(p);
  sb.onAcked(p.offset, 0, true);
  EXPECT_TRUE(sb.allAcked());
  EXPECT_GE(pool.idle(), 1u);
}

TEST(SendBufferTest, AbandonDropsEverything) {
  ChunkPool pool;
  SendBuffer sb(pool);
  sb.write(pattern(40000));
  // abandon drops the unsent bytes; next returns nothing, allAcked holds, and the three chunks
  // that held the 40000 bytes go back to the pool.
  sb.abandon();
  SendBuffer::Piece p;
  EXPECT_FALSE(sb.next(1000, UINT64_MAX, p));
  EXPECT_TRUE(sb.allAcked());
  EXPECT_EQ(pool.idle(), 3u);
}

}  // namespace
}  // namespace ovry::quic
