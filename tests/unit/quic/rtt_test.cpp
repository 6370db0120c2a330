#include "quic/rtt.h"

#include <gtest/gtest.h>

namespace ovry::quic {
namespace {

using namespace std::chrono_literals;
using us = std::chrono::microseconds;

TEST(RttStatsTest, ProviderReportsZeroUntilFirstSampleButTimersUseInitialRtt) {
  RttStats r;
  const congestion::RTTStatsProvider& p = r;
  EXPECT_EQ(p.SmoothedRTT(), Duration::zero());
  EXPECT_EQ(p.MinRTT(), Duration::zero());
  EXPECT_FALSE(r.hasSample());
  EXPECT_EQ(r.ptoBase(), 999ms);  // 333 + 4 * 166.5

  r.update(100ms, 0ms, false, 25ms);
  EXPECT_EQ(p.SmoothedRTT(), 100ms);
  EXPECT_EQ(p.MinRTT(), 100ms);
  EXPECT_EQ(r.rttVar(), 50ms);
  EXPECT_EQ(r.ptoBase(), 100ms + 200ms);
  r.reset();
  EXPECT_EQ(p.SmoothedRTT(), Duration::zero());
}

struct Sample {
  const char* name;
  Duration latest, ackDelay;
  bool confirmed;
  Duration wantSmoothed, wantVar, wantMin;
};

// Second sample after a first of 100 ms (smoothed 100, var 50, min 100).
TEST(RttStatsTest, AckDelayHandling) {
  const Sample cases[] = {
      // Delay capped at max_ack_delay (25) once confirmed: adjusted 175.
      {"capped", 200ms, 50ms, true, us(109375), us(56250), 100ms},
      // Before confirmation the reported delay counts in full: adjusted 150.
      {"uncapped", 200ms, 50ms, false, us(106250), us(50000), 100ms},
      // Subtracting would go below min_rtt: the delay is ignored.
      {"floor", 110ms, 20ms, true, us(101250), us(40000), 100ms},
      // A smaller sample lowers min_rtt; min ignores ack delay.
      {"new min", 80ms, 10ms, true, us(97500), us(42500), 80ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RttStats r;
    r.update(100ms, 0ms, false, 25ms);
    r.update(c.latest, c.ackDelay, c.confirmed, 25ms);
    EXPECT_EQ(r.latestRtt(), c.latest);
    EXPECT_EQ(r.smoothedRtt(), c.wantSmoothed);
    EXPECT_EQ(r.rttVar(), c.wantVar);
    EXPECT_EQ(r.minRtt(), c.wantMin);
  }
}

TEST(RttStatsTest, FirstSampleIgnoresAckDelayAndConvergesOnSteadyPath) {
  RttStats r;
  r.update(50ms, 40ms, true, 25ms);
  EXPECT_EQ(r.smoothedRtt(), 50ms);
  for (int i = 0; i < 200; ++i) r.update(30ms, 0ms, true, 25ms);
  EXPECT_EQ(r.minRtt(), 30ms);
  EXPECT_LT(r.smoothedRtt() - 30ms, 1ms);
  EXPECT_LT(r.rttVar(), 1ms);
  EXPECT_EQ(r.ptoBase(), r.smoothedRtt() + kGranularity);  // variance floor
}

}  // namespace
}  // namespace ovry::quic
