#include "quic/pmtu.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovry::quic {
namespace {

using namespace std::chrono_literals;
const TimePoint t0 = TimePoint{} + 1000s;
constexpr Duration kTimeout = 1s;

// Drives discovery over a path that carries datagrams up to `pathMtu`:
// each probe is answered at once, acknowledged when it fits, lost when not.
struct PathRun {
  std::vector<size_t> probes;  // sizes in the order sent
  std::vector<size_t> raises;  // current() after each rise
  size_t final = 0;
};

PathRun runOverPath(PmtuDiscovery& d, size_t pathMtu, TimePoint& now, uint64_t& pn) {
  PathRun r;
  for (int guard = 0; guard < 200; ++guard) {
    size_t size = d.probeDue(now, kTimeout);
    if (size == 0) break;
    d.onProbeSent(pn, size, now);
    r.probes.push_back(size);
    now += 10ms;
    if (size <= pathMtu) {
      size_t before = d.current();
      if (d.onProbeAcked(pn, now)) {
        EXPECT_GT(d.current(), before);
        r.raises.push_back(d.current());
      }
    } else {
      EXPECT_TRUE(d.isProbe(pn));
      d.onProbeLost(pn, now);
    }
    ++pn;
  }
  r.final = d.current();
  return r;
}

TEST(PmtuTest, SearchSettlesAtWhatThePathCarries) {
  struct Case {
    size_t pathMtu;
    size_t wantMin, wantMax;  // where the search must end
  };
  const Case cases[] = {
      {1500, 1452, 1452},  // the ceiling: one probe
      {1452, 1452, 1452},
      {1451, 1436, 1451},
      {1400, 1385, 1400},
      {1350, 1335, 1350},
      {1290, 1280, 1290},
      {1280, 1280, 1280},  // nothing above the base fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathMtu);
    PmtuDiscovery d;
    EXPECT_EQ(d.current(), 1280u);
    EXPECT_EQ(d.probeDue(t0, kTimeout), 0u) << "no probing before start";
    TimePoint now = t0;
    uint64_t pn = 100;
    d.start(now);
    PathRun r = runOverPath(d, c.pathMtu, now, pn);
    EXPECT_EQ(d.state(), PmtuDiscovery::State::SearchComplete);
    EXPECT_GE(r.final, c.wantMin);
    EXPECT_LE(r.final, c.wantMax);
    ASSERT_FALSE(r.probes.empty());
    EXPECT_EQ(r.probes.front(), 1452u) << "the ceiling is tried first";
    // Every failing size is tried exactly maxProbes times, in a row.
    for (size_t i = 0; i < r.probes.size();) {
      size_t j = i;
      while (j < r.probes.size() && r.probes[j] == r.probes[i]) ++j;
      EXPECT_EQ(j - i, r.probes[i] <= c.pathMtu ? 1u : 3u) << "size " << r.probes[i];
      i = j;
    }
    // The size only rises.
    for (size_t i = 1; i < r.raises.size(); ++i) EXPECT_GT(r.raises[i], r.raises[i - 1]);
    EXPECT_LE(r.probes.size(), 3u * 6 + 6) << "bisection, not a linear walk";
  }
}

TEST(PmtuTest, DisabledOrNoRoomNeverProbes) {
  PmtuConfig off;
  off.enabled = false;
  PmtuConfig noRoom;
  noRoom.maxSize = 1280;
  for (const PmtuConfig& cfg : {off, noRoom}) {
    PmtuDiscovery d(cfg);
    d.start(t0);
    EXPECT_EQ(d.state(), PmtuDiscovery::State::Disabled);
    EXPECT_EQ(d.probeDue(t0 + 1h, kTimeout), 0u);
    EXPECT_EQ(d.current(), 1280u);
  }
}

TEST(PmtuTest, OneProbeInFlightAndTimeoutsCountAsLossOnce) {
  PmtuDiscovery d;
  d.start(t0);
  ASSERT_EQ(d.probeDue(t0, kTimeout), 1452u);
  d.onProbeSent(7, 1452, t0);
  EXPECT_EQ(d.probeDue(t0 + 500ms, kTimeout), 0u) << "still waiting for the first";
  // Unanswered past the time-out: that is the first lost attempt; the
  // loss detector reporting the same packet later must not count again.
  EXPECT_EQ(d.probeDue(t0 + 1s, kTimeout), 1452u);
  EXPECT_TRUE(d.isProbe(7)) << "its loss is still to be kept from the controller";
  d.onProbeLost(7, t0 + 1s);
  d.onProbeSent(8, 1452, t0 + 1s);
  d.onProbeLost(8, t0 + 1100ms);
  EXPECT_EQ(d.probeDue(t0 + 1100ms, kTimeout), 1452u) << "two losses so far, one more try";
  d.onProbeSent(9, 1452, t0 + 1100ms);
  d.onProbeLost(9, t0 + 1200ms);
  EXPECT_EQ(d.searchHigh(), 1451u);
  size_t next = d.probeDue(t0 + 1200ms, kTimeout);
  EXPECT_EQ(next, 1280u + (1451u - 1280u + 1) / 2);
  // A late acknowledgement of a probe given up on still counts.
  d.onProbeSent(10, next, t0 + 1200ms);
  EXPECT_TRUE(d.onProbeAcked(7, t0 + 1300ms));
  EXPECT_EQ(d.current(), 1452u);
  EXPECT_EQ(d.state(), PmtuDiscovery::State::SearchComplete);
  EXPECT_FALSE(d.onProbeAcked(10, t0 + 1400ms)) << "a smaller probe lowers nothing";
  EXPECT_EQ(d.current(), 1452u);
}

TEST(PmtuTest, ProbeThisHostRefusesFailsItsSizeAtOnce) {
  PmtuDiscovery d;
  d.start(t0);
  ASSERT_EQ(d.probeDue(t0, kTimeout), 1452u);
  d.onProbeSent(3, 1452, t0);
  d.onProbeTooBig(3, t0);
  EXPECT_EQ(d.searchHigh(), 1451u) << "one refusal settles the size, no three tries";
  const size_t next = d.probeDue(t0, kTimeout);
  EXPECT_EQ(next, 1280u + (1451u - 1280u + 1) / 2) << "the next probe goes at once";
  EXPECT_TRUE(d.isProbe(3)) << "its later loss report must still bypass the controller";
  d.onProbeLost(3, t0 + 1s);
  EXPECT_EQ(d.searchHigh(), 1451u) << "and it does not count a second time";
  EXPECT_EQ(d.probeDue(t0 + 1s, kTimeout), next);
}

TEST(PmtuTest, UnrelatedPacketsAndStaleProbesChangeNothing) {
  PmtuDiscovery d;
  d.start(t0);
  d.onProbeSent(1, 1452, t0);
  EXPECT_FALSE(d.isProbe(2));
  EXPECT_FALSE(d.onProbeAcked(2, t0));
  d.onProbeLost(2, t0);
  d.onProbeLost(1, t0);
  d.onProbeSent(3, 1452, t0);
  d.onProbeLost(3, t0);
  d.onProbeSent(4, 1452, t0);
  d.onProbeLost(4, t0);  // the ceiling fails
  const size_t cand = d.probeDue(t0, kTimeout);
  ASSERT_LT(cand, 1452u);
  // A loss report for a probe of a size no longer searched is no attempt
  // against the new candidate.
  d.onProbeSent(5, cand, t0);
  d.onProbeLost(1, t0);
  d.onProbeLost(4, t0);
  d.onProbeLost(5, t0);
  d.onProbeSent(6, cand, t0);
  d.onProbeLost(6, t0);
  EXPECT_EQ(d.probeDue(t0, kTimeout), cand) << "two attempts counted, not more";
}

TEST(PmtuTest, PeerLimitCapsTheSearch) {
  PmtuDiscovery d;
  d.setPeerMaxUdpPayload(1350);
  d.start(t0);
  EXPECT_EQ(d.probeDue(t0, kTimeout), 1350u);
  d.onProbeSent(1, 1350, t0);
  EXPECT_TRUE(d.onProbeAcked(1, t0));
  EXPECT_EQ(d.state(), PmtuDiscovery::State::SearchComplete);
  EXPECT_EQ(d.probeDue(t0 + 1h, kTimeout), 0u) << "at the peer's ceiling: nothing to raise later";

  PmtuDiscovery tiny;
  tiny.setPeerMaxUdpPayload(1200);  // below the base: the base stays
  tiny.start(t0);
  EXPECT_EQ(tiny.current(), 1280u);
  EXPECT_EQ(tiny.probeDue(t0, kTimeout), 0u);
}

TEST(PmtuTest, SearchesAgainAfterTheRaiseInterval) {
  PmtuDiscovery d;
  TimePoint now = t0;
  uint64_t pn = 1;
  d.start(now);
  PathRun first = runOverPath(d, 1400, now, pn);
  ASSERT_LT(first.final, 1452u);
  EXPECT_EQ(d.probeDue(now + 9min, kTimeout), 0u);
  now += 11min;
  // The path grew meanwhile.
  PathRun second = runOverPath(d, 1500, now, pn);
  ASSERT_FALSE(second.probes.empty());
  EXPECT_EQ(second.probes.front(), 1452u);
  EXPECT_EQ(second.final, 1452u);
}

}  // namespace
}  // namespace ovry::quic
