/*
 * Unit tests for AckTracker, the receive-side record of packet numbers. Each test feeds packets
 * through onPacketReceived, then checks the ranges the tracker keeps, when it asks for an
 * immediate ACK, its deadline, duplicate detection and the delay and ECN fields of the ACK it
 * writes. Frames from writeAck are read back through parseFrame, so the checks also exercise the
 * real frame codec. Each test builds its own tracker, and they share only the start time t0.
 */
#include "quic/ack_tracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovry::quic {
namespace {

using namespace std::chrono_literals;
// Keeps every timestamp well away from TimePoint{}, which ackDeadline returns when no ACK is owed,
// so a real deadline can never be mistaken for "none".
const TimePoint t0 = TimePoint{} + 1000s;

// Flattens the ranges into (smallest, largest) pairs in the order ranges() yields them, which the
// expectations below show runs from the highest range down.
std::vector<std::pair<uint64_t, uint64_t>> rangesOf(const AckTracker& t) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const AckRange& r : t.ranges()) out.emplace_back(r.smallest, r.largest);
  return out;
}

// Parses exactly n bytes as one frame. EXPECT_EQ checks that the parser consumed all of them, and
// std::get throws if the frame is not an ACK, which fails the test.
AckFrame parseAck(const std::vector<uint8_t>& buf, size_t n) {
  Frame f;
  FrameError err;
  EXPECT_EQ(parseFrame(std::span(buf.data(), n), f, err), n);
  return std::get<AckFrame>(f);
}

// With the default config a single ack-eliciting packet only arms a timer; the second one makes
// ackNow true.
TEST(AckTrackerTest, AcksEverySecondAckElicitingPacketOrAfterMaxDelay) {
  AckTracker t;
  EXPECT_TRUE(t.onPacketReceived(0, t0, true));
  EXPECT_FALSE(t.ackNow());
  // The deadline is packet 0's arrival plus 25 ms. It stays anchored there even though packet 1
  // arrives later.
  EXPECT_EQ(t.ackDeadline(), t0 + 25ms);
  EXPECT_TRUE(t.onPacketReceived(1, t0 + 1ms, true));
  EXPECT_TRUE(t.ackNow());

  std::vector<uint8_t> buf(64);
  // The delay field is measured from the largest packet's arrival, t0 + 1ms, so here it is zero.
  size_t n = t.writeAck(buf, t0 + 1ms);
  ASSERT_GT(n, 0u);
  AckFrame a = parseAck(buf, n);
  EXPECT_EQ(a.largestAcked, 1u);
  EXPECT_EQ(a.smallestAcked, 0u);
  EXPECT_EQ(t.onAckSent(), 1u);
  EXPECT_FALSE(t.ackNow());
  // Sending the ACK clears both the immediate flag and the timer.
  EXPECT_EQ(t.ackDeadline(), TimePoint{});
  EXPECT_FALSE(t.hasNewPackets());

  // A lone non-ack-eliciting packet owes nothing but may ride along.
  EXPECT_TRUE(t.onPacketReceived(2, t0 + 2ms, false));
  // Packet 2 is not ack-eliciting, so no timer is armed. hasNewPackets still reports it, so the
  // next ACK that goes out will include it.
  EXPECT_FALSE(t.ackNow());
  EXPECT_EQ(t.ackDeadline(), TimePoint{});
  EXPECT_TRUE(t.hasNewPackets());
  EXPECT_FALSE(t.ackElicitingPending());
}

// A packet that opens a gap, or one that lands below the largest, forces an immediate ACK. Ranges
// are kept highest first, and filling the gap with packet 2 merges {3,3} and {0,1} into {0,3}.
TEST(AckTrackerTest, ReorderingAndGapsAreAckedAtOnceAndMerged) {
  AckTracker t;
  t.onPacketReceived(0, t0, true);
  t.onAckSent();
  t.onPacketReceived(3, t0, true);  // gap 1..2
  EXPECT_TRUE(t.ackNow());
  t.onAckSent();
  t.onPacketReceived(1, t0, true);  // below the largest
  EXPECT_TRUE(t.ackNow());
  EXPECT_EQ(rangesOf(t), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 3}, {0, 1}}));
  t.onPacketReceived(2, t0, true);
  EXPECT_EQ(rangesOf(t), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 3}}));
  EXPECT_EQ(t.largestReceived(), 3u);
}

TEST(AckTrackerTest, DuplicatesAreRefused) {
  AckTracker t;
  // Packets 5, 6 and 9 form the ranges {9,9} and {5,6}. Numbers in the gap (7), below the smallest
  // (4) and above the largest (100) are all new.
  for (uint64_t pn : {5, 6, 9}) EXPECT_TRUE(t.onPacketReceived(pn, t0, true));
  for (uint64_t pn : {5, 6, 9}) {
    EXPECT_TRUE(t.isDuplicate(pn));
    EXPECT_FALSE(t.onPacketReceived(pn, t0, true));
  }
  EXPECT_FALSE(t.isDuplicate(7));
  EXPECT_FALSE(t.isDuplicate(4));
  EXPECT_FALSE(t.isDuplicate(100));
}

// Setting immediate drops the wait for a second packet.
TEST(AckTrackerTest, ImmediateSpaceAcksFirstPacket) {
  AckTrackerConfig cfg;
  cfg.immediate = true;
  AckTracker t(cfg);
  t.onPacketReceived(0, t0, true);
  EXPECT_TRUE(t.ackNow());
}

TEST(AckTrackerTest, RangeCountIsBoundedAndOldPacketsCountAsSeen) {
  AckTrackerConfig cfg;
  cfg.maxRanges = 4;
  AckTracker t(cfg);
  // Even numbers 0..10 make six single-packet ranges, but only the four highest are kept.
  for (uint64_t pn = 0; pn <= 10; pn += 2) t.onPacketReceived(pn, t0, true);
  EXPECT_EQ(rangesOf(t), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 10}, {8, 8}, {6, 6}, {4, 4}}));
  // Anything below the lowest kept range counts as already seen, so a dropped packet can never be
  // acknowledged twice.
  EXPECT_TRUE(t.isDuplicate(0));  // forgotten ranges
  EXPECT_TRUE(t.isDuplicate(2));
  EXPECT_TRUE(t.isDuplicate(1));  // would need a fifth range
  EXPECT_FALSE(t.isDuplicate(3));  // extends range 4
  // Packet 3 joins {4,4} instead of adding a range, so the count stays at four and the lowest
  // range becomes {3,4}.
  EXPECT_TRUE(t.onPacketReceived(3, t0, true));
  EXPECT_EQ(rangesOf(t).back(), (std::pair<uint64_t, uint64_t>{3, 4}));
}

TEST(AckTrackerTest, AckOfAckPrunesReportedRanges) {
  AckTracker t;
  for (uint64_t pn : {0, 1, 2, 3, 4, 5, 7, 8, 9}) t.onPacketReceived(pn, t0, true);
  // The peer has acknowledged an ACK that reported everything up to 5, so {0,5} is discarded and
  // only {7,9} remains. Numbers at or below 5 are now treated as duplicates.
  t.onAckAcked(5);
  EXPECT_EQ(rangesOf(t), (std::vector<std::pair<uint64_t, uint64_t>>{{7, 9}}));
  EXPECT_TRUE(t.isDuplicate(3));
  // Packet 6 lies above the cutoff, so it is accepted and merges into {6,9}.
  EXPECT_TRUE(t.onPacketReceived(6, t0, true));
  EXPECT_EQ(rangesOf(t), (std::vector<std::pair<uint64_t, uint64_t>>{{6, 9}}));
  t.onAckAcked(9);
  EXPECT_TRUE(t.empty());
  std::vector<uint8_t> buf(64);
  // With nothing left to report, writeAck writes nothing and returns 0.
  EXPECT_EQ(t.writeAck(buf, t0), 0u);
  EXPECT_TRUE(t.onPacketReceived(10, t0, true));
  EXPECT_EQ(rangesOf(t), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 10}}));
}

TEST(AckTrackerTest, AckDelayIsMeasuredFromLargestAndScaled) {
  AckTrackerConfig cfg;
  cfg.ackDelayExponent = 3;
  AckTracker t(cfg);
  t.onPacketReceived(4, t0, true);
  t.onPacketReceived(2, t0 + 5ms, true);  // not the largest: does not move the reference
  std::vector<uint8_t> buf(64);
  size_t n = t.writeAck(buf, t0 + 8ms);
  AckFrame a = parseAck(buf, n);
  // The reference is packet 4's arrival at t0, not packet 2's later arrival. 8 ms is 8000 µs, and
  // shifting right by the exponent 3 gives 1000.
  EXPECT_EQ(a.ackDelay, 8000u >> 3);
  // A negative delay encodes as 0. With exponent 0 the value is plain microseconds, so 1 s gives
  // 1000000.
  EXPECT_EQ(AckTracker::encodeAckDelay(-1ms, 3), 0u);
  EXPECT_EQ(AckTracker::encodeAckDelay(1s, 0), 1000000u);
}

TEST(AckTrackerTest, EcnCountsAreReportedAndCeAcksAtOnce) {
  AckTracker t;
  // An ECT(0) mark alone does not make the ACK urgent.
  t.onPacketReceived(0, t0, true, Ecn::Ect0);
  EXPECT_FALSE(t.ackNow());
  t.onAckSent();
  t.onPacketReceived(1, t0, true, Ecn::Ce);
  EXPECT_TRUE(t.ackNow());
  std::vector<uint8_t> buf(64);
  AckFrame a = parseAck(buf, t.writeAck(buf, t0));
  EXPECT_TRUE(a.hasEcn);
  // The ECN counts carry over past onAckSent: the ECT(0) packet acknowledged earlier is still
  // counted here.
  EXPECT_EQ(a.ecn.ect0, 1u);
  EXPECT_EQ(a.ecn.ce, 1u);
}

}  // namespace
}  // namespace ovry::quic
