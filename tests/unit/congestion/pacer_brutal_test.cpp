/*
 * Tests the Pacer's burst size, refill, wait times and overflow handling, and the Brutal sender's
 * window, ack-rate history, pacing and debug output. In each test, Pacer is driven directly with a
 * bandwidth callback and explicit times. In the Brutal tests, feed() delivers batches of acks and
 * losses at chosen instants, and FakeRttStats supplies the smoothed RTT.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "congestion/brutal_sender.h"
#include "congestion/pacer.h"
#include "fakes.h"

namespace ovry::congestion {
namespace {

using namespace std::chrono_literals;
using testing::FakeRttStats;
using testing::ScopedEnv;
using testing::testStart;

struct BurstCase {
  ByteCount bandwidth;  // bytes per second
  ByteCount datagram;
  ByteCount firstBurst;
};

class PacerBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(PacerBurst, FreshPacerAllowsOneBurst) {
  const BurstCase c = GetParam();
  // The callback is read each time the pacer needs a rate, given here in bytes per second.
  Pacer p([&] { return c.bandwidth; });
  p.SetMaxDatagramSize(c.datagram);
  // The first burst is the larger of ten datagrams and 4 ms of bandwidth: 10000000 x 0.004 =
  // 40000, and 1000000 x 0.004 = 4000 loses to 10 x 1500 = 15000.
  EXPECT_EQ(p.Budget(testStart), c.firstBurst);
  // A zero TimePoint means there is no need to wait.
  EXPECT_EQ(p.TimeUntilSend(), TimePoint{});
}

INSTANTIATE_TEST_SUITE_P(Table, PacerBurst,
                         ::testing::Values(BurstCase{65536, 1280, 12800},      // floor: ten datagrams
                                           BurstCase{3'200'000, 1280, 12800},  // 4 ms of 3.2 MB/s is the floor
                                           BurstCase{3'200'250, 1280, 12801},  // just above it
                                           BurstCase{10'000'000, 1280, 40000},
                                           BurstCase{1'000'000, 1500, 15000},  // floor follows the datagram size
                                           BurstCase{0, 1280, 12800}));

TEST(Pacer, BudgetRefillsAtBandwidthUpToTheBurst) {
  Pacer p([] { return ByteCount{1'000'000}; });  // 1000 bytes per ms
  p.SentPacket(testStart, 1280);
  struct Step {
    Duration after;
    ByteCount budget;
  };
  // After 1280 bytes are sent, 11520 are left. One ms at 1000 bytes per ms gives 12520. At 1.5 ms
  // the total would be 13020, which is capped at the 12800 burst, and it stays there however long
  // the wait.
  for (const Step s : {Step{0ms, 11520}, Step{1ms, 12520}, Step{1500us, 12800}, Step{1h, 12800}}) {
    EXPECT_EQ(p.Budget(testStart + s.after), s.budget) << s.after.count();
  }
  // A packet larger than the budget leaves zero, not a debt.
  p.SentPacket(testStart, 20000);
  EXPECT_EQ(p.Budget(testStart), 0);
  // Refill starts from zero: 2 ms x 1000 bytes per ms = 2000.
  EXPECT_EQ(p.Budget(testStart + 2ms), 2000);
}

TEST(Pacer, HugeElapsedProductDoesNotWrapIntoASmallBudget) {
  Pacer p([] { return ByteCount{1} << 40; });
  p.SentPacket(testStart, 1280);
  const ByteCount burst = p.maxBurstSize();
  // 2^40 bytes per second times a year in nanoseconds goes far beyond 64 bits. The budget must
  // still come out as the full burst.
  EXPECT_EQ(p.Budget(testStart + std::chrono::hours(24 * 365)), burst);
}

struct WaitCase {
  ByteCount bandwidth;
  Duration wait;
};

class PacerWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(PacerWait, WaitsForOneDatagramButAtLeastOneMillisecond) {
  const WaitCase c = GetParam();
  Pacer p([&] { return c.bandwidth; });
  TimePoint t = testStart;
  // Spend the whole first burst at one instant.
  while (p.Budget(t) >= 1280) p.SentPacket(t, 1280);
  EXPECT_EQ(p.TimeUntilSend(), t + c.wait);
}

// The wait is the time to earn 1280 bytes, rounded up to whole ns: 1280e9 / 1000000 = 1280 us
// exactly, while 1280e9 / 3000000 is about 427 us and is raised to 1 ms.
INSTANTIATE_TEST_SUITE_P(Table, PacerWait,
                         ::testing::Values(WaitCase{65536, 19531250ns},  // ceil(1280e9 / 65536)
                                           WaitCase{1'000'000, 1280us},
                                           WaitCase{3'000'000, 1ms},  // 427 us raised to the 1 ms floor
                                           WaitCase{100'000'000, 1ms}));

TEST(Pacer, NoWaitWhileADatagramFits) {
  Pacer p([] { return ByteCount{65536}; });
  p.SentPacket(testStart, 1280);
  // 11520 bytes of budget still cover a 1280-byte datagram, so there is no wait.
  EXPECT_EQ(p.TimeUntilSend(), TimePoint{});
  p.SetMaxDatagramSize(12000);
  // 480 bytes short of a datagram at 64 KiB/s: ceil(480e9 / 65536) ns.
  EXPECT_EQ(p.TimeUntilSend(), testStart + 7324219ns);
}

// --- Brutal -------------------------------------------------------------

struct Counts {
  std::size_t acked;
  std::size_t lost;
};

// Builds c.acked acks and c.lost losses of 1280-byte packets with a prior in-flight of 0, and
// reports them all in one congestion event at when.
void feed(BrutalSender& s, TimePoint when, Counts c) {
  std::vector<AckedPacketInfo> acked(c.acked, AckedPacketInfo{1, 1280});
  std::vector<LostPacketInfo> lost(c.lost, LostPacketInfo{1, 1280});
  s.OnCongestionEventEx(0, when, acked, lost);
}

TEST(Brutal, WindowWithoutRttIsFixed) {
  // Until there is a smoothed RTT, the window is 10240 bytes at any rate, whether or not a
  // provider is set.
  for (std::int64_t bps : {std::int64_t{1}, std::int64_t{1'250'000}, std::int64_t{1'000'000'000}}) {
    auto s = NewBrutalSender(bps);
    EXPECT_EQ(s->GetCongestionWindow(), 10240) << bps;
    FakeRttStats rtt;
    s->SetRTTStatsProvider(&rtt);
    EXPECT_EQ(s->GetCongestionWindow(), 10240) << bps;
  }
}

struct WindowCase {
  std::int64_t bps;
  Duration srtt;
  Counts lossHistory;  // sets the ack rate
  ByteCount window;
};

class BrutalWindow : public ::testing::TestWithParam<WindowCase> {};

// The window is bps x 2 x srtt / ack rate, truncated, and at least one datagram. CanSend allows
// in-flight up to and including the window.
TEST_P(BrutalWindow, IsRateTimesTwoRttsOverAckRate) {
  const WindowCase c = GetParam();
  auto s = NewBrutalSender(c.bps);
  FakeRttStats rtt;
  rtt.smoothed = c.srtt;
  s->SetRTTStatsProvider(&rtt);
  feed(*s, testStart, c.lossHistory);
  EXPECT_EQ(s->GetCongestionWindow(), c.window);
  EXPECT_TRUE(s->CanSend(c.window));
  EXPECT_FALSE(s->CanSend(c.window + 1));
}

INSTANTIATE_TEST_SUITE_P(Table, BrutalWindow,
                         ::testing::Values(WindowCase{1'250'000, 100ms, {0, 0}, 250000},
                                           WindowCase{1'250'000, 100ms, {40, 10}, 312500},  // ack rate 0.8
                                           WindowCase{1'250'000, 100ms, {45, 5}, 277777},   // 0.9, truncated
                                           WindowCase{1'250'000, 100ms, {10, 90}, 312500},  // clamped at 0.8
                                           WindowCase{1000, 10ms, {0, 0}, 1280}));          // datagram floor

struct AckRateCase {
  const char* name;
  std::vector<std::pair<int, Counts>> events;  // (second offset, counts)
  double ackRate;
};

class BrutalAckRate : public ::testing::TestWithParam<AckRateCase> {};

// The rate comes from per-second acked and lost counts over the last five seconds. With fewer than
// 50 packets in total it is 1.0, and it never falls below 0.8.
TEST_P(BrutalAckRate, FollowsTheLastFiveSeconds) {
  const AckRateCase& c = GetParam();
  auto s = NewBrutalSender(1'000'000);
  FakeRttStats rtt;
  s->SetRTTStatsProvider(&rtt);
  for (const auto& [second, counts] : c.events) feed(*s, testStart + std::chrono::seconds(second), counts);
  EXPECT_DOUBLE_EQ(s->currentAckRate(), c.ackRate) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrutalAckRate,
    ::testing::Values(
        AckRateCase{"49 packets all lost are too few", {{0, {0, 49}}}, 1.0},
        AckRateCase{"50 with 40 acked", {{0, {40, 10}}}, 0.8},
        AckRateCase{"50 with 30 acked is clamped", {{0, {30, 20}}}, 0.8},
        AckRateCase{"exactly 90 percent", {{0, {90, 10}}}, 0.9},
        AckRateCase{"spread over five seconds", {{0, {10, 10}}, {2, {10, 0}}, {4, {20, 0}}}, 0.8},
        AckRateCase{"same second accumulates", {{0, {20, 5}}, {0, {20, 5}}}, 0.8},
        AckRateCase{"a second five seconds old is overwritten", {{0, {0, 100}}, {5, {45, 5}}}, 0.9},
        AckRateCase{"counts older than five seconds drop out", {{0, {0, 100}}, {6, {45, 5}}}, 0.9},
        AckRateCase{"four seconds old still counts", {{0, {0, 100}}, {4, {100, 0}}}, 0.8},
        AckRateCase{"history drops below the minimum again", {{0, {40, 60}}, {7, {10, 0}}}, 1.0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Brutal, PacerRunsAtRateOverAckRate) {
  auto s = NewBrutalSender(1'000'000);
  FakeRttStats rtt;
  s->SetRTTStatsProvider(&rtt);
  feed(*s, testStart, {40, 10});  // ack rate 0.8: pacer at 1.25 MB/s
  TimePoint t = testStart;
  while (s->HasPacingBudget(t)) s->OnPacketSent(t, 0, 1, 1280, true);
  // 1000000 / 0.8 = 1250000 B/s, and 1280 bytes at that rate takes 1024 us.
  EXPECT_EQ(s->TimeUntilSend(0), t + 1024us);  // 1280 B at 1.25 MB/s
}

TEST(Brutal, SetMaxDatagramSizeMovesTheFloorsAndLogs) {
  ScopedEnv env("HYSTERIA_BRUTAL_DEBUG", "true");
  std::vector<std::string> lines;
  auto s = NewBrutalSender(1000);
  s->debugLog().setSink([&](std::string_view l) { lines.emplace_back(l); });
  FakeRttStats rtt;
  rtt.smoothed = 10ms;
  s->SetRTTStatsProvider(&rtt);
  // At 1000 B/s over a 10 ms RTT the rate term is 20 bytes, so the window is the new datagram
  // floor of 1400.
  s->SetMaxDatagramSize(1400);
  EXPECT_EQ(s->GetCongestionWindow(), 1400);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(testing::debugMessage(lines[0], "BrutalSender"), "SetMaxDatagramSize: 1400") << lines[0];
}

TEST(Brutal, AckRateDebugLinesAreRateLimitedToEveryTwoSeconds) {
  ScopedEnv env("HYSTERIA_BRUTAL_DEBUG", "1");
  std::vector<std::string> lines;
  auto s = NewBrutalSender(1000);
  s->debugLog().setSink([&](std::string_view l) { lines.emplace_back(l); });
  FakeRttStats rtt;
  rtt.smoothed = 42900us;
  // The smoothed RTT appears in whole milliseconds, truncated: 42900 us shows as rtt=42.
  s->SetRTTStatsProvider(&rtt);
  feed(*s, testStart, {10, 0});                     // printed (never printed before)
  feed(*s, testStart + 1s, {10, 0});                // suppressed
  // Totals over the live seconds: 10 + 10 + 40 = 60 acked.
  feed(*s, testStart + 2s, {40, 0});                // printed: 60 samples
  feed(*s, testStart + 3s, {0, 40});                // suppressed
  // 60 acked out of 200 is 0.30, below the floor, so the clamp is logged.
  feed(*s, testStart + 4s, {0, 100});               // printed: clamped
  ASSERT_EQ(lines.size(), 3u);
  auto msg = [&](std::size_t i) { return testing::debugMessage(lines[i], "BrutalSender").value_or(lines[i]); };
  EXPECT_EQ(msg(0), "Not enough samples (total=10, ack=10, loss=0, rtt=42)");
  EXPECT_EQ(msg(1), "ACK rate: 1.00 (total=60, ack=60, loss=0, rtt=42)");
  EXPECT_EQ(msg(2), "ACK rate too low: 0.30, clamped to 0.80 (total=200, ack=60, loss=140, rtt=42)");
}

TEST(DebugSwitch, AcceptsGoBooleanTrueSpellingsOnly) {
  struct Case {
    const char* value;
    bool on;
  };
  // Only these exact spellings turn debug output on. The match is case-sensitive per spelling and
  // allows no trailing space, and an unset variable counts as off.
  for (const Case c : {Case{"1", true}, Case{"t", true}, Case{"T", true}, Case{"TRUE", true}, Case{"true", true},
                       Case{"True", true}, Case{"0", false}, Case{"yes", false}, Case{"tRUE", false},
                       Case{"true ", false}, Case{"", false}, Case{nullptr, false}}) {
    ScopedEnv env("HYSTERIA_BRUTAL_DEBUG", c.value);
    auto s = NewBrutalSender(1000);
    EXPECT_EQ(s->debugLog().enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace ovry::congestion
