/*
 * Tests the BBR sender: speed formatting, initial sizing and pacing, refusal to shrink the
 * datagram size, and behaviour on a simulated link. Pipe owns a FakeClock, FakeRttStats and the
 * sender. Its run() alternates between delivering acknowledgements that are due, sending while the
 * window and pacer allow it, and jumping the clock to the next ack or send time. After each
 * congestion event, Pipe calls the optional afterEvent hook; tests use it to record mode and
 * recovery-state changes, and the drop hook to choose which packets are lost.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "congestion/bbr_sender.h"
#include "fakes.h"

namespace ovry::congestion {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeClock;
using testing::FakeRttStats;
using testing::ScopedEnv;
using testing::testStart;

TEST(FormatSpeed, Table) {
  struct Case {
    Bandwidth bps;
    const char* text;
  };
  // The unit steps up only above 1000 (1000 stays in bps, 1500 becomes 1.50 Kbps) and stops at
  // Gbps, so 2.5e12 prints as 2500.00 Gbps.
  for (const Case c : {Case{0, "0.00 bps"}, Case{999, "999.00 bps"}, Case{1000, "1000.00 bps"},
                       Case{1500, "1.50 Kbps"}, Case{1'000'001, "1.00 Mbps"}, Case{100'000'000, "100.00 Mbps"},
                       Case{2'500'000'000'000, "2500.00 Gbps"}}) {
    EXPECT_EQ(formatSpeed(c.bps), c.text) << c.bps;
  }
}

struct SizingCase {
  ByteCount datagram;
  ByteCount window, ceiling;
};

class BbrSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(BbrSizing, NewSenderStartsInStartupWithTheTransportsSizing) {
  const SizingCase c = GetParam();
  FakeClock clock;
  // Both rows have an initial window of 32 datagrams (32 x 1280 = 40960) and a ceiling of 20000
  // datagrams, while the minimum stays 5120 for either size.
  auto s = newBbrSenderForDatagramSize(clock, c.datagram);
  EXPECT_EQ(s->currentMode(), bbrModeStartup);
  EXPECT_EQ(s->maxDatagramSizeNow(), c.datagram);
  EXPECT_EQ(s->GetCongestionWindow(), c.window);
  EXPECT_EQ(s->maximumCongestionWindow(), c.ceiling);
  EXPECT_EQ(s->minimumCongestionWindow(), 5120);
  EXPECT_DOUBLE_EQ(s->currentPacingGain(), 2.885);
  EXPECT_DOUBLE_EQ(s->currentCongestionWindowGain(), 2.0);
  // The fresh pacer allows ten 1280-byte datagrams (12800) and refills at 65536 bytes per second
  // until there is a bandwidth estimate.
  EXPECT_EQ(s->pacerBudget(clock.t), 12800);
  EXPECT_EQ(s->pacerBandwidth(), 65536);
  EXPECT_TRUE(s->CanSend(c.window - 1));
  EXPECT_FALSE(s->CanSend(c.window)) << "BBR's window check is strict";
}

INSTANTIATE_TEST_SUITE_P(Table, BbrSizing,
                         ::testing::Values(SizingCase{1280, 40960, 25600000}, SizingCase{1200, 38400, 24000000}));

TEST(Bbr, PacesTheFirstBurstThenAt64KiBPerSecond) {
  FakeClock clock;
  auto s = newBbrSenderForDatagramSize(clock, 1280);
  PacketNumber pn = 1;
  ByteCount inFlight = 0;
  // Sends until the pacer budget runs out: 12800 / 1280 gives exactly the ten packets checked
  // below.
  while (s->HasPacingBudget(clock.t)) {
    inFlight += 1280;
    s->OnPacketSent(clock.t, inFlight, pn++, 1280, true);
  }
  EXPECT_EQ(pn - 1, 10);
  EXPECT_EQ(s->TimeUntilSend(inFlight), clock.t + 19531250ns);  // 1280 B at 65536 B/s
}

TEST(Bbr, TargetWindowAndPacingRateBeforeAnySample) {
  FakeClock clock;
  auto s = newBbrSenderForDatagramSize(clock, 1280);
  struct Case {
    double gain;
    ByteCount window;
  };
  // Each target is gain x 40960, truncated, and never below the 5120 minimum: 2.885 x 40960 =
  // 118169.6 gives 118169, and 0.1 x 40960 = 4096 is raised to 5120.
  for (const Case c : {Case{1, 40960}, Case{2.885, 118169}, Case{0.1, 5120}}) {
    EXPECT_EQ(s->targetCongestionWindow(c.gain), c.window) << c.gain;
  }
  // 2.885 x the initial window over the 100 ms stand-in RTT.
  EXPECT_EQ(s->PacingRate(), static_cast<Bandwidth>(2.885 * 3276800));
  FakeRttStats rtt;
  rtt.min = 50ms;
  s->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s->PacingRate(), static_cast<Bandwidth>(2.885 * 6553600)) << "the connection's min RTT stands in";
}

TEST(Bbr, DecreasingTheDatagramSizeIsRefusedAndReported) {
  FakeClock clock;
  auto s = newBbrSenderForDatagramSize(clock, 1280);
  std::vector<std::string> lines;
  s->debugLog().setSink([&](std::string_view l) { lines.emplace_back(l); });
  // Growing the datagram size is accepted but leaves the window at its old value.
  s->SetMaxDatagramSize(1400);
  EXPECT_EQ(s->maxDatagramSizeNow(), 1400);
  EXPECT_EQ(s->GetCongestionWindow(), 40960) << "windows are not rescaled";
  // A smaller size than the current one is ignored and reported through the debug sink.
  s->SetMaxDatagramSize(1300);
  EXPECT_EQ(s->maxDatagramSizeNow(), 1400);
  ASSERT_EQ(lines.size(), 1u) << "reported even with debug output off";
  EXPECT_THAT(lines[0], HasSubstr("] congestion BUG: decreased max datagram size from 1400 to 1300"));
}

// A fixed-rate pipe without a buffer limit: each packet is acknowledged,
// alone, one RTT after it has left the bottleneck. Enough to walk BBR through
// its modes deterministically; the network simulator covers the rest.
class Pipe {
 public:
  // The fixed seed makes the sender's random choices repeat from run to run. The sender reads its
  // RTTs from rttStats, which run() feeds one sample per acknowledgement.
  Pipe(ByteCount bytesPerSecond, Duration rtt) : rate(bytesPerSecond), baseRtt(rtt) {
    sender = newBbrSenderForDatagramSize(clock, 1280);
    sender->seedRandom(7);
    sender->SetRTTStatsProvider(&rttStats);
  }

  // Runs for d, or until stop() is true after an event.
  void run(Duration d, const std::function<bool()>& stop = {}) {
    const TimePoint end = clock.t + d;
    // Each pass delivers every ack that is due, sends while allowed, then moves the clock to the
    // earlier of the next ack and the sender's next send time, capped at end.
    while (clock.t < end) {
      while (!outstanding.empty() && outstanding.front().ackAt <= clock.t) {
        const Out o = outstanding.front();
        outstanding.pop_front();
        // Like a transport, learn of a loss from the next acknowledgement.
        if (o.lost) {
          // A lost packet does not raise a congestion event by itself. It waits in pendingLost and
          // goes out with the next acknowledgement, so losses behind the last ack are never
          // reported.
          pendingLost.push_back({o.pn, size});
          continue;
        }
        const ByteCount prior = inFlight;
        // The acked packet and every pending loss leave flight together: one ack after two losses
        // subtracts 3 x 1280 = 3840.
        inFlight -= size * static_cast<ByteCount>(1 + pendingLost.size());
        rttStats.addSample(clock.t - o.sent);
        AckedPacketInfo a{o.pn, size};
        sender->OnCongestionEventEx(prior, clock.t, std::span(&a, 1), pendingLost);
        pendingLost.clear();
        if (afterEvent) afterEvent();
        // stop is checked after every event, so a run can end in the middle of a burst of acks.
        if (stop && stop()) return;
      }
      while (sending && sender->CanSend(inFlight) && sender->HasPacingBudget(clock.t)) sendOne(true);
      TimePoint next = end;
      if (!outstanding.empty()) next = std::min(next, outstanding.front().ackAt);
      if (sending && sender->CanSend(inFlight)) {
        TimePoint when = sender->TimeUntilSend(inFlight);
        // Pushing the clock forward by at least 1 us keeps the loop from spinning when the sender
        // says it may already send but the pacer has no budget.
        if (when <= clock.t) when = clock.t + 1us;
        next = std::min(next, when);
      }
      clock.t = next;
    }
  }

  void sendOne(bool ackEliciting) {
    const PacketNumber pn = nextPn++;
    if (!ackEliciting) {
      // A 50-byte packet that elicits no ack. It is not counted in flight, not queued and never
      // acknowledged; only the sender hears of it.
      sender->OnPacketSent(clock.t, inFlight, pn, 50, false);
      return;
    }
    inFlight += size;
    sender->OnPacketSent(clock.t, inFlight, pn, size, true);
    // The link sends packets one at a time, so a packet starts when the link is free. linkStart -
    // clock.t is how long it would wait in the queue.
    const TimePoint linkStart = std::max(clock.t, linkFree);
    // Tail drop when the queue would hold more than maxQueue of sending time.
    if ((drop && drop(pn)) || linkStart - clock.t > maxQueue) {
      // A dropped packet does not take time on the link. Its loss is still learned in packet
      // order, at the time it would otherwise have been acked.
      outstanding.push_back({pn, clock.t, linkStart + baseRtt, true});
      return;
    }
    // Serialisation time is size x 1e9 / rate in ns: 1280 x 1e9 / 1250000 = 1024000 ns (1.024 ms)
    // per packet at 10 Mbit/s.
    linkFree = linkStart + size * 1'000'000'000 / rate * 1ns;
    outstanding.push_back({pn, clock.t, linkFree + baseRtt, false});
  }

  FakeClock clock;
  FakeRttStats rttStats;
  std::unique_ptr<bbrSender> sender;
  std::function<void()> afterEvent;
  std::function<bool(PacketNumber)> drop;
  bool sending = true;
  ByteCount inFlight = 0;
  // With no limit, nothing is dropped for queueing unless a test lowers this.
  Duration maxQueue = Duration::max();

 private:
  struct Out {
    PacketNumber pn;
    TimePoint sent;
    TimePoint ackAt;
    bool lost;
  };
  static constexpr ByteCount size = 1280;
  ByteCount rate;
  Duration baseRtt;
  std::deque<Out> outstanding;
  std::vector<LostPacketInfo> pendingLost;
  PacketNumber nextPn = 1;
  // Starts at the epoch, before testStart, so the first packet is never delayed.
  TimePoint linkFree;
};

TEST(Bbr, LifecycleOnAFixedPipe) {
  ScopedEnv env("HYSTERIA_BBR_DEBUG", "True");
  std::vector<std::string> lines;
  // The sender takes the default sink when the Pipe builds it, so resetting the default right
  // afterwards still leaves this sender writing into lines.
  setDefaultLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Pipe pipe(1'250'000, 40ms);  // 10 Mbit/s
  pipe.maxQueue = 40ms;         // one BDP of buffer
  setDefaultLogSink(nullptr);
  bbrSender& s = *pipe.sender;

  std::vector<bbrMode> modes{s.currentMode()};
  Bandwidth lastStartupPacingRate = 0;
  int startupRateDecreases = 0, probeBwRateMismatches = 0, probeBwEvents = 0;
  bool checkedProbeRttWindow = false;
  pipe.afterEvent = [&] {
    // Records each mode once, in order, whenever it changes.
    if (s.currentMode() != modes.back()) modes.push_back(s.currentMode());
    // Once set (with the first bandwidth estimate) the rate only grows.
    if (s.currentMode() == bbrModeStartup && s.bandwidthEstimate() > 0) {
      if (s.PacingRate() < lastStartupPacingRate) ++startupRateDecreases;
      lastStartupPacingRate = s.PacingRate();
    }
    if (s.currentMode() == bbrModeProbeBw) {
      ++probeBwEvents;
      // In PROBE_BW the pacing rate must be exactly the current gain times the estimate,
      // truncated.
      if (s.PacingRate() != static_cast<Bandwidth>(s.currentPacingGain() * static_cast<double>(s.bandwidthEstimate())))
        ++probeBwRateMismatches;
    }
    if (s.currentMode() == bbrModeProbeRtt && !checkedProbeRttWindow) {
      checkedProbeRttWindow = true;
      // In PROBE_RTT the window drops to the 5120 minimum, and CanSend stays strict there as well.
      EXPECT_EQ(s.GetCongestionWindow(), 5120);
      EXPECT_TRUE(s.CanSend(5119));
      EXPECT_FALSE(s.CanSend(5120));
    }
  };
  // This variant paces at twice the estimate in DRAIN too, so a busy sender
  // stays at about two BDPs in flight; a short pause lets it drain.
  pipe.run(5s, [&] { return s.currentMode() == bbrModeDrain; });
  ASSERT_EQ(s.currentMode(), bbrModeDrain);
  // With sending off, only acks arrive, so bytes in flight fall until the sender leaves DRAIN.
  pipe.sending = false;
  pipe.run(200ms, [&] { return s.currentMode() == bbrModeProbeBw; });
  pipe.sending = true;
  // Long enough to cover a visit to PROBE_RTT and a return to PROBE_BW, as the mode list below
  // requires.
  pipe.run(12s);

  EXPECT_EQ(modes, (std::vector<bbrMode>{bbrModeStartup, bbrModeDrain, bbrModeProbeBw, bbrModeProbeRtt,
                                         bbrModeProbeBw}));
  EXPECT_TRUE(checkedProbeRttWindow);
  EXPECT_EQ(startupRateDecreases, 0);
  EXPECT_GT(probeBwEvents, 1000);
  EXPECT_EQ(probeBwRateMismatches, 0);
  EXPECT_NEAR(static_cast<double>(s.bandwidthEstimate()), 10e6, 1e6);
  // 40 ms of path delay plus 1.024 ms on the link gives 41.024 ms, the value in the MinRTT debug
  // line.
  EXPECT_EQ(s.measuredMinRtt(), 40ms + 1024us) << "one RTT plus one serialisation";

  std::vector<std::string> messages;
  for (const std::string& l : lines) {
    // Every captured line must carry the BBRSender tag and a clock; debugMessage strips both.
    const auto m = testing::debugMessage(l, "BBRSender");
    ASSERT_TRUE(m) << l;
    messages.push_back(*m);
  }
  ASSERT_EQ(messages.size(), 7u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], "Phase: STARTUP");
  EXPECT_EQ(messages[1], "Phase: DRAIN");
  EXPECT_EQ(messages[2], "Phase: PROBE_BW");
  EXPECT_THAT(messages[3], ::testing::AllOf(::testing::StartsWith("BandwidthEstimate: 10.0"),
                                            HasSubstr(" Mbps, CongestionWindowGain: 2.00, PacingGain: 1.00, PacingRate: "),
                                            ::testing::EndsWith(" Mbps")));
  EXPECT_EQ(messages[4], "Phase: PROBE_RTT");
  EXPECT_EQ(messages[5], "MinRTT: 41.024ms");
  EXPECT_EQ(messages[6], "Phase: PROBE_BW");
}

// Walks a pipe into PROBE_BW, lets it go idle until the minimum RTT is
// stale, then sends one more packet (optionally after a packet sent with
// nothing in flight) and returns the mode after its acknowledgement.
bbrMode modeAfterIdle(bool quiescencePacket) {
  Pipe pipe(1'250'000, 40ms);
  pipe.run(5s, [&] { return pipe.sender->currentMode() == bbrModeDrain; });
  pipe.sending = false;
  pipe.run(200ms, [&] { return pipe.sender->currentMode() == bbrModeProbeBw; });
  EXPECT_EQ(pipe.sender->currentMode(), bbrModeProbeBw);
  // No packets are sent for this long, which is enough for the recorded minimum RTT to age out.
  pipe.run(11s);
  EXPECT_EQ(pipe.inFlight, 0);
  // Sent with nothing in flight, just before the packet that elicits an ack.
  if (quiescencePacket) pipe.sendOne(false);
  pipe.sendOne(true);
  pipe.run(100ms);
  return pipe.sender->currentMode();
}

TEST(Bbr, LeavingQuiescenceSkipsProbeRtt) {
  // Without the extra packet, the late ack sends the sender into PROBE_RTT; with it, the sender
  // treats the gap as idle time and stays in PROBE_BW.
  EXPECT_EQ(modeAfterIdle(false), bbrModeProbeRtt);
  EXPECT_EQ(modeAfterIdle(true), bbrModeProbeBw);
}

std::uint64_t roundsToFullBandwidth(const std::function<bool(PacketNumber)>& drop) {
  Pipe pipe(1'250'000, 40ms);
  pipe.drop = drop;
  // Stops at the first event after full bandwidth is reached and returns the number of round trips
  // it took.
  pipe.run(5s, [&] { return pipe.sender->atFullBandwidth(); });
  EXPECT_TRUE(pipe.sender->atFullBandwidth());
  return pipe.sender->roundTrips();
}

TEST(Bbr, StartupEndsOnLossBeforeThreeFlatRounds) {
  const std::uint64_t clean = roundsToFullBandwidth({});
  // One packet in five lost once the pipe is about full: well over 8 lossy
  // events and 2 % of the bytes in flight per round.
  const std::uint64_t lossy = roundsToFullBandwidth([](PacketNumber pn) { return pn > 150 && pn % 5 == 0; });
  // Losses must end STARTUP at least two rounds earlier than the clean run's flat-bandwidth rule
  // does.
  EXPECT_LT(lossy + 1, clean) << "clean " << clean << ", lossy " << lossy;
}

TEST(Bbr, RecoveryStartsOnLossAndEndsAfterARoundWithoutLoss) {
  Pipe pipe(1'250'000, 40ms);
  pipe.run(3s);
  ASSERT_TRUE(pipe.sender->atFullBandwidth());
  std::vector<bbrRecoveryState> states{pipe.sender->currentRecoveryState()};
  ByteCount windowInConservation = 0;
  pipe.afterEvent = [&] {
    const bbrRecoveryState st = pipe.sender->currentRecoveryState();
    if (st != states.back()) {
      states.push_back(st);
      if (st == bbrRecoveryStateConservation) windowInConservation = pipe.sender->GetCongestionWindow();
    }
  };
  bool dropped = false;
  // std::exchange returns false only on its first call, so exactly one packet, the first one sent
  // after this point, is dropped.
  pipe.drop = [&](PacketNumber) { return !std::exchange(dropped, true); };
  pipe.run(1s);
  // The acknowledgement that ends the conservation round moves to GROWTH and,
  // having no loss and acknowledging a packet sent after the loss, out of
  // recovery in the same event.
  EXPECT_EQ(states, (std::vector<bbrRecoveryState>{bbrRecoveryStateNotInRecovery, bbrRecoveryStateConservation,
                                                   bbrRecoveryStateNotInRecovery}));
  // Conservation never shrinks the window below the 5120 minimum.
  EXPECT_GE(windowInConservation, 5120);
}

TEST(Bbr, LossesInTheNextRoundMoveRecoveryToGrowth) {
  Pipe pipe(1'250'000, 40ms);
  pipe.run(3s);
  ASSERT_TRUE(pipe.sender->atFullBandwidth());
  std::vector<bbrRecoveryState> states{pipe.sender->currentRecoveryState()};
  bool windowAboveMinimum = true;
  pipe.afterEvent = [&] {
    const bbrRecoveryState st = pipe.sender->currentRecoveryState();
    if (st != states.back()) states.push_back(st);
    if (st != bbrRecoveryStateNotInRecovery && pipe.sender->GetCongestionWindow() < 5120) windowAboveMinimum = false;
  };
  // One packet in twenty lost over about four rounds' worth of packets.
  PacketNumber first = 0;
  pipe.drop = [&](PacketNumber pn) {
    // first is the first packet number sent after this hook is installed, so the 600-packet window
    // counts from there.
    if (first == 0) first = pn;
    return pn - first < 600 && pn % 20 == 0;
  };
  pipe.run(2s);
  EXPECT_EQ(states, (std::vector<bbrRecoveryState>{bbrRecoveryStateNotInRecovery, bbrRecoveryStateConservation,
                                                   bbrRecoveryStateGrowth, bbrRecoveryStateNotInRecovery}));
  EXPECT_TRUE(windowAboveMinimum);
}

}  // namespace
}  // namespace ovry::congestion
