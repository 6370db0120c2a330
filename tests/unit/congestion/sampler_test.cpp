/*
 * Tests four congestion-control pieces with tables and short scenarios: a windowed filter that
 * keeps a best, second and third sample and expires them by round, a ring queue indexed by packet
 * number, the bandwidth sampler that turns send and acknowledgement records into rate and RTT
 * samples, and the tracker of acknowledged bytes above the estimated rate. The sampler tests share
 * a fixture whose helpers send and acknowledge 1000-byte packets at offsets from testStart. Within
 * a test, calls run in order, and each assertion depends on the state left by the calls before it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "congestion/bandwidth_sampler.h"
#include "congestion/packet_number_indexed_queue.h"
#include "congestion/windowed_filter.h"
#include "fakes.h"

namespace ovry::congestion {
namespace {

using namespace std::chrono_literals;
using testing::testStart;

// --- WindowedFilter -----------------------------------------------------

struct FilterStep {
  // One Update call, a sample fed at a round, followed by the best, second and third values the
  // filter must report right after it.
  std::uint64_t sample;
  std::uint64_t round;
  std::uint64_t best, second, third;
};

// The name only labels failure messages; the generated test names use the case index instead.
struct FilterCase {
  const char* name;
  std::vector<FilterStep> steps;
};

class WindowedMaxFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(WindowedMaxFilter, TracksTheThreeBestAcrossExpiry) {
  // The window is 10 rounds and 0 is the empty value, which the "zero best counts as unset" case
  // depends on: a first sample of 0 followed by 5 in the same round reports 5 everywhere.
  WindowedFilter<std::uint64_t, IdentityKey> f(10, 0);
  for (const FilterStep& s : GetParam().steps) {
    f.Update(s.sample, s.round);
    EXPECT_EQ(f.GetBest(), s.best) << GetParam().name << " after " << s.sample << "@" << s.round;
    EXPECT_EQ(f.GetSecondBest(), s.second) << GetParam().name << " after " << s.sample << "@" << s.round;
    EXPECT_EQ(f.GetThirdBest(), s.third) << GetParam().name << " after " << s.sample << "@" << s.round;
  }
}

// In the expiry cases, 100 fed at round 0 survives a sample at round 10 but not one at round 11,
// so a window of 10 keeps an age of exactly 10. In "best expires, second takes over", 60@11 makes
// 80@4 the best, and 50@15 then makes 60@11 the best.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowedMaxFilter,
    ::testing::Values(
        FilterCase{"first sample", {{50, 1, 50, 50, 50}}},
        FilterCase{"better or equal sample resets", {{50, 1, 50, 50, 50}, {60, 2, 60, 60, 60}, {60, 3, 60, 60, 60}}},
        FilterCase{"zero best counts as unset", {{0, 1, 0, 0, 0}, {5, 1, 5, 5, 5}}},
        // Lower samples keep the best but refresh the runners-up once they
        // are a quarter (second) or half (third) window old.
        FilterCase{"runners-up refresh",
                   {{100, 0, 100, 100, 100}, {90, 2, 100, 100, 100}, {80, 4, 100, 80, 80}, {70, 8, 100, 80, 80},
                    {75, 10, 100, 80, 75}}},
        FilterCase{"best expires, second takes over",
                   {{100, 0, 100, 100, 100},
                    {80, 4, 100, 80, 80},
                    {70, 8, 100, 80, 80},
                    {60, 11, 80, 80, 60},
                    {50, 15, 60, 50, 50}}},
        FilterCase{"everything older than the window resets", {{100, 0, 100, 100, 100}, {10, 11, 10, 10, 10}}},
        FilterCase{"window boundary is exclusive", {{100, 0, 100, 100, 100}, {10, 10, 100, 10, 10}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The 2000 event has more bytesAcked but less extraAcked, so it does not displace 3000; at round
// 12 both earlier events are more than 10 rounds old and drop out.
TEST(WindowedFilter, ExtraAckedEventsCompareByExtraAcked) {
  WindowedFilter<extraAckedEvent, ExtraAckedKey> f(10, extraAckedEvent{});
  f.Update(extraAckedEvent{3000, 9000, 5ms, 0}, 1);
  f.Update(extraAckedEvent{2000, 99999, 50ms, 0}, 2);  // more bytes but less extra
  EXPECT_EQ(f.GetBest().extraAcked, 3000);
  EXPECT_EQ(f.GetBest().bytesAcked, 9000);
  f.Update(extraAckedEvent{1000, 1, 1ms, 0}, 12);  // the 3000 and 2000 age out
  EXPECT_EQ(f.GetBest().extraAcked, 1000);
}

// --- packetNumberIndexedQueue -------------------------------------------

TEST(PacketNumberIndexedQueue, GapsBecomeAbsentSlotsAndOrderIsEnforced) {
  // The initial capacity of 4 is smaller than the span 5..9 used below, so the first emplaces
  // already make the ring grow.
  packetNumberIndexedQueue<int> q(4);
  ASSERT_NE(q.Emplace(5), nullptr);
  *q.Emplace(9) = 99;
  EXPECT_EQ(q.FirstPacket(), 5);
  EXPECT_EQ(q.LastPacket(), 9);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  // Slots count the whole span from first to last, 9 - 5 + 1 = 5, present or not.
  EXPECT_EQ(q.EntrySlotsUsed(), 5u);
  // Both the gaps 6..8 and the numbers outside the span, 4 and 10, report no entry.
  for (PacketNumber absent : {4, 6, 7, 8, 10}) EXPECT_EQ(q.GetEntry(absent), nullptr) << absent;
  ASSERT_NE(q.GetEntry(9), nullptr);
  EXPECT_EQ(*q.GetEntry(9), 99);

  struct Refused {
    PacketNumber pn;
  };
  // Emplace accepts only numbers above the last one: 9 is a duplicate, 7 falls in a gap, 1 lies
  // before the first entry, and invalidPacketNumber is refused outright.
  for (Refused r : {Refused{9}, Refused{7}, Refused{1}, Refused{invalidPacketNumber}}) {
    EXPECT_EQ(q.Emplace(r.pn), nullptr) << r.pn;
  }
  EXPECT_EQ(*q.GetEntry(9), 99) << "a refused emplace must not touch the existing record";

  q.RemoveUpTo(6);  // drops 5, then the absent 6..8
  EXPECT_EQ(q.FirstPacket(), 9);
  // After the drop, only packet 9 remains, so the span shrinks to a single slot.
  EXPECT_EQ(q.EntrySlotsUsed(), 1u);
  q.RemoveUpTo(10);
  EXPECT_TRUE(q.IsEmpty());
  // An empty queue reports invalidPacketNumber as its first packet instead of a stale number.
  EXPECT_EQ(q.FirstPacket(), invalidPacketNumber);
  // 3 is below the previous last packet, 9, yet it is accepted because emptying the queue clears
  // the ordering.
  EXPECT_NE(q.Emplace(3), nullptr) << "an emptied queue starts over";
}

TEST(PacketNumberIndexedQueue, RemovingInTheMiddleKeepsTheFront) {
  packetNumberIndexedQueue<int> q(4);
  for (PacketNumber pn : {1, 2, 3}) q.Emplace(pn);
  // Removing from the middle leaves an absent slot, so a second Remove of the same number finds
  // nothing and returns false.
  EXPECT_TRUE(q.Remove(2));
  EXPECT_FALSE(q.Remove(2));
  EXPECT_EQ(q.FirstPacket(), 1);
  EXPECT_TRUE(q.Remove(1));
  EXPECT_EQ(q.FirstPacket(), 3) << "leading absent slots are dropped";
}

// Starting from capacity 0, the first entry gets one slot and each growth after that doubles the
// capacity.
TEST(PacketNumberIndexedQueue, RingGrowsOnlyByDoubling) {
  packetNumberIndexedQueue<int> q(0);
  std::vector<std::size_t> capacities;
  for (PacketNumber pn = 1; pn <= 9; ++pn) {
    q.Emplace(pn);
    capacities.push_back(q.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<std::size_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
  // A gap that crosses the capacity grows it just the same.
  q.Emplace(40);
  // 1..40 needs 40 slots, so 16 doubles to 32, which is still too small, and then to 64.
  EXPECT_EQ(q.Capacity(), 64u);
  // Growth keeps the existing entries 1..9 readable at their packet numbers.
  for (PacketNumber pn = 1; pn <= 9; ++pn) EXPECT_EQ(q.GetEntry(pn) != nullptr, true) << pn;
}

TEST(PacketNumberIndexedQueue, SteadyStateDoesNotGrow) {
  packetNumberIndexedQueue<connectionStateOnSentPacket> q(defaultConnectionStateMapQueueSize);
  for (PacketNumber pn = 0; pn < 100000; ++pn) {
    ASSERT_NE(q.Emplace(pn), nullptr);
    // Each step adds one packet and drops everything more than 200 behind it, so the span stays
    // near 200 while the numbers run far past the ring size.
    q.RemoveUpTo(pn - 200);  // about 200 packets in flight, wrapping the ring many times
  }
  EXPECT_EQ(q.Capacity(), defaultConnectionStateMapQueueSize);
  // The last iteration removed up to 99999 - 200, leaving that number as the first present entry.
  EXPECT_EQ(q.FirstPacket(), 99999 - 200);
  ASSERT_NE(q.GetEntry(99999), nullptr);
}

// --- bandwidthSampler ---------------------------------------------------

class Sampler : public ::testing::Test {
 protected:
  // Every packet is 1000 bytes, and inFlight is the amount reported as in flight before this
  // packet.
  void send(PacketNumber pn, Duration at, ByteCount inFlight = 0) {
    sampler.OnPacketSent(testStart + at, pn, 1000, inFlight, true);
  }
  congestionEventSample ack(std::vector<PacketNumber> pns, Duration at, std::vector<PacketNumber> lostPns = {}) {
    std::vector<AckedPacketInfo> acked;
    for (PacketNumber pn : pns) acked.push_back({pn, 1000});
    std::vector<LostPacketInfo> lost;
    for (PacketNumber pn : lostPns) lost.push_back({pn, 1000});
    // Each acknowledged and lost packet is reported as 1000 bytes; the returned sample is what the
    // tests check.
    return sampler.OnCongestionEvent(testStart + at, acked, lost, 0, infBandwidth, 1);
  }
  bandwidthSampler sampler{10};
};

// No packet has been acknowledged before these are sent, so none of them carries a reference point
// for a rate; their 3 × 1000 bytes still count as acknowledged.
TEST_F(Sampler, PacketsSentBeforeTheFirstAckGiveNoSampleButCount) {
  send(1, 0ms);
  send(2, 1ms);
  send(3, 2ms);
  const auto s = ack({1, 2, 3}, 50ms);
  EXPECT_EQ(s.sampleMaxBandwidth, 0u);
  EXPECT_EQ(s.sampleRtt, infRTT);
  EXPECT_FALSE(s.lastPacketSendState.isValid);
  EXPECT_EQ(sampler.TotalBytesAcked(), 3000);
}

TEST_F(Sampler, AckOfARemovedRecordIsIgnored) {
  send(1, 0ms);
  send(2, 1ms);
  // This drops the record of packet 1, which is below 2, so its later acknowledgement matches
  // nothing and adds no bytes.
  sampler.RemoveObsoletePackets(2);
  const auto s = ack({1}, 50ms);
  EXPECT_EQ(sampler.TotalBytesAcked(), 0);
  EXPECT_EQ(s.sampleRtt, infRTT);
  EXPECT_EQ(s.extraAcked, 0);
}

TEST_F(Sampler, LossOnlyEventCarriesTheLostPacketsSendState) {
  send(1, 0ms, 0);
  send(2, 1ms, 1000);
  const auto s = ack({}, 50ms, {1, 2});
  EXPECT_EQ(s.sampleMaxBandwidth, 0u);
  EXPECT_EQ(s.sampleRtt, infRTT);
  ASSERT_TRUE(s.lastPacketSendState.isValid);
  // Two 1000-byte packets have been sent by the time packet 2 leaves, and packet 2 is the later of
  // the two lost ones.
  EXPECT_EQ(s.lastPacketSendState.totalBytesSent, 2000);
  EXPECT_EQ(s.lastPacketSendState.bytesInFlight, 2000);  // given in flight plus the packet
  EXPECT_EQ(sampler.TotalBytesLost(), 2000);
  EXPECT_EQ(sampler.TotalBytesAcked(), 0);
}

struct RateCase {
  const char* name;
  Duration burstSpacing;  // between packets 2..5
  Duration ackStart;      // acknowledgement of packet 2
  Duration ackSpacing;    // between the acknowledgements
  Bandwidth expected;     // bits per second of the sample for packet 5
};

class SamplerRate : public ::testing::TestWithParam<RateCase> {};

// The rate is bytes over the longer of the send interval and the ack interval. Case 0: sends span
// 40 - 0 = 40 ms and acks 230 - 40 = 190 ms, giving 4000 B / 0.19 s = 21052 B/s, or 168416 bit/s.
// Case 1: sends span 100 - 0 = 100 ms and acks 120 - 40 = 80 ms, giving 40000 B/s, or 320000
// bit/s.
TEST_P(SamplerRate, SampleIsTheSmallerOfSendAndAckRate) {
  const RateCase c = GetParam();
  bandwidthSampler sampler(10);
  auto sendAt = [&](PacketNumber pn, Duration at) { sampler.OnPacketSent(testStart + at, pn, 1000, 0, true); };
  auto ackAt = [&](PacketNumber pn, Duration at) {
    AckedPacketInfo a{pn, 1000};
    return sampler.OnCongestionEvent(testStart + at, std::span(&a, 1), {}, 0, infBandwidth, 1);
  };
  // Packet 1 gives the reference point: sent at 0, acknowledged at 40 ms.
  sendAt(1, 0ms);
  ackAt(1, 40ms);
  // Packets 2..5 all go out after packet 1 was acknowledged, so each of them records packet 1's
  // send and acknowledgement as its reference.
  for (PacketNumber pn = 2; pn <= 5; ++pn) sendAt(pn, 40ms + (pn - 2) * c.burstSpacing);
  congestionEventSample last;
  for (PacketNumber pn = 2; pn <= 5; ++pn) last = ackAt(pn, c.ackStart + (pn - 2) * c.ackSpacing);
  EXPECT_EQ(last.sampleMaxBandwidth, c.expected) << c.name;
  // The RTT is packet 5's ack time minus its send time: 230 - 40 = 190 ms in case 0 and 120 - 100
  // = 20 ms in case 1.
  EXPECT_EQ(last.sampleRtt, c.ackStart + 3 * c.ackSpacing - (40ms + 3 * c.burstSpacing)) << c.name;
}

// Packet 5: 4000 bytes sent since packet 1 left (at 0), and 4000 bytes
// acknowledged since packet 1's acknowledgement (at 40 ms).
INSTANTIATE_TEST_SUITE_P(
    Table, SamplerRate,
    ::testing::Values(RateCase{"burst acked slowly: ack rate over 190 ms", 0ms, 200ms, 10ms,
                               4000ULL * 1'000'000'000 / 190'000'000 * 8},
                      RateCase{"sent over 100 ms, acked in a burst 80 ms after the reference: send rate", 20ms,
                               120ms, 0ms, 4000ULL * 1'000'000'000 / 100'000'000 * 8}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// An acknowledgement at the same instant as the reference one gives a zero ack interval, so there
// is no rate or RTT sample, although the bytes are still added.
TEST_F(Sampler, AckNoLaterThanTheReferenceAckIsNoSample) {
  send(1, 0ms);
  ack({1}, 40ms);
  send(2, 40ms);
  const auto s = ack({2}, 40ms);  // same instant as the reference
  EXPECT_EQ(s.sampleMaxBandwidth, 0u);
  EXPECT_EQ(s.sampleRtt, infRTT);
  EXPECT_EQ(sampler.TotalBytesAcked(), 2000);
}

TEST_F(Sampler, AppLimitedPhaseEndsAfterItsLastPacketIsAcked) {
  send(1, 0ms);
  ack({1}, 40ms);
  send(2, 40ms);
  sampler.OnAppLimited();  // phase ends with packet 2
  send(3, 41ms);
  auto s = ack({2}, 80ms);
  // Acknowledging packet 2, the last one sent before the call, does not yet end the phase.
  EXPECT_TRUE(sampler.IsAppLimited());
  EXPECT_FALSE(s.sampleIsAppLimited) << "packet 2 left before the phase began";
  s = ack({3}, 81ms);
  // Packet 3 was sent after the call, so its acknowledgement ends the phase, while its own sample
  // still counts as app-limited because it was sent during the phase.
  EXPECT_FALSE(sampler.IsAppLimited());
  EXPECT_TRUE(s.sampleIsAppLimited);
  EXPECT_TRUE(s.lastPacketSendState.isAppLimited);
}

TEST_F(Sampler, LastSendStateIsThatOfTheLaterPacket) {
  send(1, 0ms);
  ack({1}, 40ms);
  for (PacketNumber pn = 2; pn <= 4; ++pn) send(pn, 40ms + (pn - 2) * 1ms);
  auto s = ack({2}, 80ms, {4});
  // Packets 1..4 add up to 4000 bytes sent when 4 left, so the state comes from the lost packet.
  EXPECT_EQ(s.lastPacketSendState.totalBytesSent, 4000) << "lost 4 is later than acked 2";
  send(5, 43ms);
  s = ack({5}, 85ms, {3});
  EXPECT_EQ(s.lastPacketSendState.totalBytesSent, 5000) << "acked 5 is later than lost 3";
}

// --- maxAckHeightTracker ------------------------------------------------

TEST(MaxAckHeight, AcksAtTheEstimatedRateStartANewEpochEachTime) {
  // 8,000,000 bit/s is 1000 bytes per millisecond, so 1000 bytes every 1 ms matches the estimate
  // exactly and never leaves any excess.
  maxAckHeightTracker t(10);
  const Bandwidth oneMBps = 8'000'000;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(t.Update(oneMBps, false, 1, testStart + i * 1ms, 1000), 0) << i;
  }
  EXPECT_EQ(t.Get(), 0);
}

TEST(MaxAckHeight, BunchedAcksRecordTheExcess) {
  maxAckHeightTracker t(10);
  const Bandwidth oneMBps = 8'000'000;
  EXPECT_EQ(t.Update(oneMBps, false, 1, testStart, 1000), 0);             // epoch starts
  EXPECT_EQ(t.Update(oneMBps, false, 1, testStart + 500us, 1000), 1500);  // 2000 acked, 500 expected
  EXPECT_EQ(t.Update(oneMBps, false, 2, testStart + 1ms, 3000), 4000);    // 5000 acked, 1000 expected
  EXPECT_EQ(t.Get(), 4000);
  // By 10 ms the estimate expects 10000 bytes, but only 6000 have come in, so the epoch restarts
  // and reports 0.
  EXPECT_EQ(t.Update(oneMBps, false, 2, testStart + 10ms, 1000), 0) << "behind the estimate: new epoch";
  // Round 2 is well inside the 10-round window, so the 4000 peak is still reported.
  EXPECT_EQ(t.Get(), 4000) << "the windowed maximum remembers";
}

TEST(MaxAckHeight, LongEpochAtHighRateDoesNotWrap) {
  maxAckHeightTracker t(10);
  const Bandwidth tenGbps = 10'000'000'000;
  t.Update(tenGbps, false, 1, testStart, 2'000'000'000'000);
  // 1000 s at 10 Gbit/s: 1.25e12 bytes expected; the product needs 74 bits.
  EXPECT_EQ(t.Update(tenGbps, false, 1, testStart + 1000s, 1), 750'000'000'001);
}

}  // namespace
}  // namespace ovry::congestion
