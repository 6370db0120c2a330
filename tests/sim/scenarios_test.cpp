// The controllers on a simulated bottleneck: BBR finds and holds the link,
// shrugs off random loss and shares fairly; Brutal holds its agreed rate and
// compensates loss up to its cap. Set OVRY_SIM_CSV_DIR to keep the time
// series for tests/sim/plot.sh.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "congestion/bbr_sender.h"
#include "congestion/brutal_sender.h"
#include "netsim.h"

namespace ovry::sim {
namespace {

using namespace std::chrono_literals;
using congestion::bbrMode;
using congestion::bbrSender;

// Each BBR flow gets its own seed so runs repeat exactly; its datagram size matches
// Sender::packetSize.
FlowConfig bbrFlow(std::string name, std::uint64_t seed, Duration startAt = 0s) {
  return FlowConfig{std::move(name),
                    [seed](EventLoop& loop) -> std::unique_ptr<congestion::CongestionController> {
                      auto s = congestion::newBbrSenderForDatagramSize(loop, 1280);
                      s->seedRandom(seed);
                      return s;
                    },
                    startAt};
}

FlowConfig brutalFlow(double mbps) {
  return FlowConfig{"brutal", [mbps](EventLoop&) -> std::unique_ptr<congestion::CongestionController> {
                      // Mbit/s to bytes per second: 50 gives 6,250,000.
                      return congestion::NewBrutalSender(static_cast<std::int64_t>(mbps * 1e6 / 8));
                    }};
}

int bbrModeOf(congestion::CongestionController& cc) {
  // Non-BBR controllers report -1, which the mode observer never logs.
  if (auto* b = dynamic_cast<bbrSender*>(&cc)) return static_cast<int>(b->currentMode());
  return -1;
}

// 100 Mbit/s, 40 ms RTT; the buffer in BDPs (500 kB each).
LinkConfig link100(double loss = 0, std::uint64_t seed = 1, double bufferBdps = 1) {
  // One BDP is 100 Mbit/s × 40 ms = 500,000 bytes; bufferBdps 2 gives a 1,000,000-byte buffer.
  LinkConfig l;
  l.rateBitsPerSecond = 100e6;
  l.oneWayDelay = 20ms;
  l.bufferBytes = static_cast<ByteCount>(500'000 * bufferBdps);
  l.lossRate = loss;
  l.seed = seed;
  return l;
}

ScenarioConfig scenario(std::string name, LinkConfig link, std::vector<FlowConfig> flows, Duration duration) {
  ScenarioConfig c;
  c.name = std::move(name);
  c.link = link;
  c.flows = std::move(flows);
  c.duration = duration;
  return c;
}

ScenarioResult run(ScenarioConfig config) {
  // Every run logs BBR modes; the CSV is written only when the variable is set, and a write
  // failure fails the test without stopping it.
  config.modeOf = bbrModeOf;
  ScenarioResult r = runScenario(config);
  if (const char* dir = std::getenv("OVRY_SIM_CSV_DIR")) {
    EXPECT_TRUE(writeCsv(r, dir, config.name)) << "cannot write CSV into " << dir;
  }
  return r;
}

std::string modeLog(const ScenarioResult& r, int flow) {
  std::string s;
  for (const ModeChange& c : r.modeChanges) {
    if (c.flow != flow) continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%s@%.2fs", s.empty() ? "" : " ", congestion::bbrModeName(bbrMode(c.mode)), c.t);
    s += buf;
  }
  return s;
}

TEST(SimBbr, FillsACleanBottleneckAndProbesRtt) {
  const ScenarioResult r = run(scenario("bbr_clean", link100(), {bbrFlow("bbr", 1)}, 25s));
  const auto drain = r.firstTimeInMode(0, congestion::bbrModeDrain);
  ASSERT_TRUE(drain) << modeLog(r, 0);
  // Measures from the first whole second after DRAIN begins: DRAIN at 1.3 s gives the window (2,
  // 12].
  const double from = std::ceil(*drain);
  const double goodput = r.goodputMbps(0, from, from + 10);
  const double meanQueue = r.meanQueueDelayMs(from, from + 10);
  const double maxQueue = r.maxQueueDelayMs(from, from + 10);
  std::printf("bbr_clean: modes %s\n  goodput %.2f Mbit/s over [%.0f, %.0f] s; queue mean %.1f ms, max %.1f ms; "
              "tail drops %llu\n",
              modeLog(r, 0).c_str(), goodput, from, from + 10, meanQueue, maxQueue,
              static_cast<unsigned long long>(r.tailDrops));
  EXPECT_LT(*drain, 2.0) << "start-up finds 100 Mbit/s within a few dozen round trips";
  EXPECT_GE(goodput, 90.0);
  // The full 500 kB buffer drains in 40 ms at 100 Mbit/s; the extra 0.1 ms is slack.
  EXPECT_LE(maxQueue, 40.1) << "never more than the buffer";
  // Busy, this variant stays in DRAIN (it paces at twice the estimate whatever
  // the mode) until the minimum RTT expires; PROBE_RTT then leads to PROBE_BW.
  const auto probeRtt = r.firstTimeInMode(0, congestion::bbrModeProbeRtt);
  ASSERT_TRUE(probeRtt) << modeLog(r, 0);
  // The first PROBE_RTT is expected 10 to 12 s in.
  EXPECT_GE(*probeRtt, 10.0);
  EXPECT_LE(*probeRtt, 12.0);
  const auto probeBw = r.firstTimeInMode(0, congestion::bbrModeProbeBw, *probeRtt);
  ASSERT_TRUE(probeBw) << modeLog(r, 0);
  EXPECT_LE(*probeBw - *probeRtt, 0.5) << "PROBE_RTT lasts 200 ms and a round";
  const auto secondProbeRtt = r.firstTimeInMode(0, congestion::bbrModeProbeRtt, *probeBw);
  ASSERT_TRUE(secondProbeRtt) << modeLog(r, 0);
  // Later PROBE_RTTs come about 10 s after PROBE_BW resumes.
  EXPECT_NEAR(*secondProbeRtt - *probeBw, 10.0, 0.5);
}

TEST(SimBbr, AppLimitedFlowNeitherQueuesNorLeavesStartup) {
  // The application offers 90 Mbit/s to a 100 Mbit/s link: every event finds
  // less in flight than a BDP, so the samples are application-limited and
  // cannot end start-up; nothing queues.
  ScenarioConfig c = scenario("bbr_app_limited", link100(), {bbrFlow("bbr", 5)}, 15s);
  c.flows[0].appRateBitsPerSecond = 90e6;
  const ScenarioResult r = run(c);
  // Skips the first second of start-up.
  const double goodput = r.goodputMbps(0, 1, 9);
  const double meanQueue = r.meanQueueDelayMs(1, 15);
  std::printf("bbr_app_limited: modes %s\n  goodput %.2f Mbit/s over [1, 9] s; queue mean %.2f ms, max %.2f ms\n",
              modeLog(r, 0).c_str(), goodput, meanQueue, r.maxQueueDelayMs(1, 15));
  // Passes when DRAIN never appears or first appears at 10 s or later.
  EXPECT_FALSE(r.firstTimeInMode(0, congestion::bbrModeDrain).has_value() &&
               *r.firstTimeInMode(0, congestion::bbrModeDrain) < 10.0)
      << modeLog(r, 0);
  EXPECT_NEAR(goodput, 90.0, 1.0);
  EXPECT_LT(meanQueue, 1.0);
}

TEST(SimBbr, KeepsGoingThroughRandomLoss) {
  // 1% random loss with link seed 7.
  const ScenarioResult r = run(scenario("bbr_loss1", link100(0.01, 7), {bbrFlow("bbr", 2)}, 15s));
  // Skips the first five seconds so start-up does not weigh on the average.
  const double goodput = r.goodputMbps(0, 5, 15);
  std::printf("bbr_loss1: modes %s\n  goodput %.2f Mbit/s over [5, 15] s; random drops %llu, tail drops %llu; "
              "queue mean %.1f ms\n",
              modeLog(r, 0).c_str(), goodput, static_cast<unsigned long long>(r.randomDrops),
              static_cast<unsigned long long>(r.tailDrops), r.meanQueueDelayMs(5, 15));
  EXPECT_GE(goodput, 80.0);
}

struct BrutalCase {
  const char* name;
  double loss;
  double expectedSendMbps;
  double expectedGoodputMbps;
};

class SimBrutal : public ::testing::TestWithParam<BrutalCase> {};

TEST_P(SimBrutal, HoldsItsRateAndCompensatesLoss) {
  const BrutalCase c = GetParam();
  // Each case uses 50 Mbit/s and link seed 11; only the loss differs.
  const ScenarioResult r = run(scenario(c.name, link100(c.loss, 11), {brutalFlow(50)}, 15s));
  const double send = r.sendMbps(0, 5, 15);
  const double goodput = r.goodputMbps(0, 5, 15);
  std::printf("%s: send %.2f Mbit/s, goodput %.2f Mbit/s over [5, 15] s; random drops %llu, tail drops %llu; "
              "queue mean %.2f ms\n",
              c.name, send, goodput, static_cast<unsigned long long>(r.randomDrops),
              static_cast<unsigned long long>(r.tailDrops), r.meanQueueDelayMs(5, 15));
  // Both within 5%.
  EXPECT_NEAR(send, c.expectedSendMbps, 0.05 * c.expectedSendMbps);
  EXPECT_NEAR(goodput, c.expectedGoodputMbps, 0.05 * c.expectedGoodputMbps);
  // 1.25 × 50 × 1.02 = 63.75 Mbit/s.
  EXPECT_LE(send, 1.25 * 50 * 1.02) << "the rate is never raised by more than 1.25";
}

// At 10% loss the sender offers 50 / 0.9 ≈ 55.6 Mbit/s and 50 arrive; at 30% full compensation
// would need ≈ 71.4, so it stops at 1.25 × 50 = 62.5 and 62.5 × 0.7 = 43.75 arrive.
INSTANTIATE_TEST_SUITE_P(Table, SimBrutal,
                         ::testing::Values(BrutalCase{"brutal_clean", 0, 50, 50},
                                           BrutalCase{"brutal_loss10", 0.10, 50 / 0.9, 50},
                                           BrutalCase{"brutal_loss30", 0.30, 62.5, 62.5 * 0.7}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TwoFlows {
  double a, b;
  // At least 1 when both rates are positive; it divides by the smaller rate.
  double ratio() const { return std::max(a, b) / std::min(a, b); }
};

TwoFlows twoFlows(const char* name, double bufferBdps) {
  // The second flow starts 2 s later; shares are measured over the last ten seconds, (30, 40].
  const ScenarioResult r =
      run(scenario(name, link100(0, 1, bufferBdps), {bbrFlow("first", 3), bbrFlow("second", 4, 2s)}, 40s));
  const TwoFlows f{r.goodputMbps(0, 30, 40), r.goodputMbps(1, 30, 40)};
  std::printf("%s: goodput %.2f and %.2f Mbit/s over [30, 40] s (ratio %.2f, sum %.2f); tail drops %llu\n"
              "  modes first: %s\n  modes second: %s\n",
              name, f.a, f.b, f.ratio(), f.a + f.b, static_cast<unsigned long long>(r.tailDrops),
              modeLog(r, 0).c_str(), modeLog(r, 1).c_str());
  return f;
}

TEST(SimBbr, TwoFlowsConvergeToAFairShare) {
  // The second flow starts 2 s later, into the first one's queue.
  const TwoFlows f = twoFlows("bbr_two_flows", 2);
  // Makes sure neither flow is at zero, since ratio() divides by the smaller rate.
  ASSERT_GT(std::min(f.a, f.b), 0);
  EXPECT_LE(f.ratio(), 2.0);
  // Together the flows must keep at least 90 of the link's 100 Mbit/s.
  EXPECT_GE(f.a + f.b, 90.0);
}

TEST(SimBbr, TwoFlowsOnAOneBdpBufferKeepTheLinkFullWithoutStarving) {
  // With one BDP of buffer the two windows of twice the estimated BDP overflow
  // it all the time; the shares swing (see the plot) but neither flow starves.
  const TwoFlows f = twoFlows("bbr_two_flows_1bdp", 1);
  // Neither flow may fall below 10 Mbit/s.
  EXPECT_GE(std::min(f.a, f.b), 10.0);
  EXPECT_GE(f.a + f.b, 90.0);
}

}  // namespace
}  // namespace ovry::sim
