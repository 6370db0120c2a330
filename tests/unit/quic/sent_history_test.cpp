/*
 * Checks SentHistory's bookkeeping of sent packets and the frame records attached to them. Frames
 * are appended one by one to a FrameList, the list goes into a packet that is added, and the
 * packet can later be found by number and removed. Its frames are handed back with release, which
 * leaves framesInUse at zero. Other checks cover lookup after many additions with gaps, iteration
 * in range order, and removing the current packet inside forEach.
 */
#include "quic/sent_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovry::quic {
namespace {

using namespace std::chrono_literals;
const TimePoint t0 = TimePoint{} + 1000s;

// Builds an ack-eliciting 1200-byte packet sent at t0; the tests only vary the number and the
// frame list.
SentPacket packet(uint64_t pn, FrameList frames = {}) {
  SentPacket p;
  p.pn = pn;
  p.timeSent = t0;
  p.size = 1200;
  p.ackEliciting = true;
  p.frames = frames;
  return p;
}

TEST(SentHistoryTest, FramesAreRecordedInOrderAndRecycled) {
  SentHistory h;
  for (int round = 0; round < 3; ++round) {
    FrameList list;
    h.append(list, {SentFrameKind::Stream, false, 4, 0, 100});
    h.append(list, {SentFrameKind::MaxData, false, 0, 1 << 20, 0});
    h.append(list, {SentFrameKind::Stream, true, 8, 50, 10});
    EXPECT_EQ(list.count, 3u);
    h.add(packet(round, list));
    std::vector<SentFrameKind> kinds;
    SentPacket* p = h.find(round);
    ASSERT_NE(p, nullptr);
    h.forEachFrame(p->frames, [&](const SentFrame& f) { kinds.push_back(f.kind); });
    EXPECT_EQ(kinds, (std::vector<SentFrameKind>{SentFrameKind::Stream, SentFrameKind::MaxData, SentFrameKind::Stream}));
    // The frame list is copied out before remove, so p is not read once its packet has left the
    // history.
    FrameList frames = p->frames;
    h.remove(*p);
    h.release(frames);
    EXPECT_EQ(h.framesInUse(), 0u);
    EXPECT_EQ(h.find(round), nullptr);
  }
  // An abandoned packet gives its records back too.
  FrameList list;
  // A list that never went into a packet still owns its records, and release alone empties it.
  h.append(list, {SentFrameKind::Ping, false, 0, 0, 0});
  h.release(list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(h.framesInUse(), 0u);
}

TEST(SentHistoryTest, LookupAcrossGrowthWithHolesAndSkippedNumbers) {
  SentHistory h;
  // Skipped packet numbers (every 7th) and removals in the middle while the
  // ring grows several times.
  std::vector<uint64_t> sent;
  for (uint64_t pn = 0; pn < 2000; ++pn) {
    if (pn % 7 == 3) continue;
    h.add(packet(pn));
    sent.push_back(pn);
    // Each multiple of 3 above 10 removes the packet ten numbers back, if it was sent, while later
    // numbers keep being added.
    if (pn % 3 == 0 && pn > 10) {
      if (SentPacket* p = h.find(pn - 10)) h.remove(*p);
    }
  }
  for (uint64_t pn : sent) {
    // Removed: pn + 10 was sent, is a multiple of 3 and above 10.
    bool removed = (pn + 10) % 3 == 0 && (pn + 10) % 7 != 3 && pn + 10 < 2000;
    SentPacket* p = h.find(pn);
    if (removed) {
      EXPECT_EQ(p, nullptr) << pn;
    } else {
      ASSERT_NE(p, nullptr) << pn;
      EXPECT_EQ(p->pn, pn);
    }
  }
  // 3 % 7 == 3, so packet 3 was skipped when sending.
  EXPECT_EQ(h.find(3), nullptr);  // never sent
  EXPECT_EQ(h.largestSent(), 1999u);

  std::vector<uint64_t> inRange;
  // Both bounds are inclusive, judging by the checks that follow.
  h.forEachInRange(100, 120, [&](SentPacket& p) { inRange.push_back(p.pn); });
  for (size_t i = 1; i < inRange.size(); ++i) EXPECT_LT(inRange[i - 1], inRange[i]);
  for (uint64_t pn : inRange) {
    EXPECT_GE(pn, 100u);
    EXPECT_LE(pn, 120u);
  }

  size_t live = 0;
  h.forEach([&](SentPacket&) { ++live; });
  EXPECT_EQ(live, h.count());
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.find(1999), nullptr);
}

TEST(SentHistoryTest, RemovingWhileIteratingIsSafe) {
  SentHistory h;
  for (uint64_t pn = 0; pn < 100; ++pn) h.add(packet(pn));
  // Removing the visited packet must not disturb the walk: the 50 even numbers go, and the odd
  // ones from 1 to 99 remain in order.
  h.forEach([&](SentPacket& p) {
    if (p.pn % 2 == 0) h.remove(p);
  });
  EXPECT_EQ(h.count(), 50u);
  std::vector<uint64_t> rest;
  h.forEach([&](SentPacket& p) { rest.push_back(p.pn); });
  ASSERT_EQ(rest.size(), 50u);
  EXPECT_EQ(rest.front(), 1u);
  EXPECT_EQ(rest.back(), 99u);
}

}  // namespace
}  // namespace ovry::quic
