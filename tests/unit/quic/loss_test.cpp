/*
 * Tests for the loss detector. The fixture sends packets into per-space histories and builds each
 * ACK by encoding it with the frame writer and parsing it back. The tests then check acknowledged
 * and lost packet numbers, bytes in flight, RTT samples, probe timers and the callbacks seen by a
 * recording observer. The detector is built over the fixture's RttStats, so RTT expectations read
 * the object it updates. Every call writes into the one shared AckOutcome, and ackedPns and
 * lostPns read what the last call left there. A fake congestion controller at the end records the
 * order in which replayToController delivers an outcome.
 */
#include "quic/loss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovry::quic {
namespace {

using namespace std::chrono_literals;
using congestion::ByteCount;
using congestion::PacketNumber;
const TimePoint t0 = TimePoint{} + 1000s;

// Keeps only the offset field of each reported frame. send stores pn * 1000 in Stream records and
// the packet number itself in Ack records, so the vectors map back to packet numbers. Lost Ack
// frames are not recorded.
struct Recorder : LossObserver {
  std::vector<uint64_t> ackedStreams, lostStreams;  // offsets of Stream records
  std::vector<uint64_t> ackedAcks;                  // largest of acknowledged ACK frames
  void onFrameAcked(PnSpace, const SentFrame& f) override {
    if (f.kind == SentFrameKind::Stream) ackedStreams.push_back(f.offset);
    if (f.kind == SentFrameKind::Ack) ackedAcks.push_back(f.offset);
  }
  void onFrameLost(PnSpace, const SentFrame& f) override {
    if (f.kind == SentFrameKind::Stream) lostStreams.push_back(f.offset);
  }
};

class LossTest : public ::testing::Test {
 protected:
  RttStats rtt;
  // rtt must stay declared above loss, because members are initialised in declaration order and
  // the detector is constructed from rtt.
  LossDetector loss{rtt};
  Recorder obs;
  AckOutcome out;
  HandshakeStatus confirmed{true, false, true};

  // Sends one packet carrying a Stream record whose offset is pn * 1000.
  void send(PnSpace sp, uint64_t pn, TimePoint when, bool eliciting = true, uint32_t size = 1000) {
    SentPacket p;
    p.pn = pn;
    p.timeSent = when;
    p.size = size;
    p.ackEliciting = eliciting;
    // The frame record is appended through the history of the same space that will hold the
    // packet; framesInUse later counts these records until the packet is resolved.
    auto& h = loss.history(sp);
    if (eliciting) {
      // For example, packet 3 carries offset 3000, which is what ackedStreams and lostStreams
      // report for it.
      h.append(p.frames, {SentFrameKind::Stream, false, 0, pn * 1000, 1000});
    } else {
      h.append(p.frames, {SentFrameKind::Ack, false, 0, pn, 0});
    }
    loss.onPacketSent(sp, p);
  }

  // Ranges are {smallest, largest} pairs listed from the highest range down, so {{2, 3}, {0, 0}}
  // acknowledges 0, 2 and 3. delay is the raw encoded value, before the peer exponent is applied.
  AckFrame ack(std::vector<AckRange> descending, uint64_t delay = 0) {
    buf.assign(256, 0);
    size_t n = writeAckFrame(buf, descending, delay, nullptr);
    Frame f;
    FrameError err;
    // The parse must consume exactly the bytes written; std::get then requires that the parsed
    // frame really is an AckFrame.
    EXPECT_EQ(parseFrame(std::span(buf.data(), n), f, err), n);
    return std::get<AckFrame>(f);
  }

  std::vector<PacketNumber> ackedPns() const {
    std::vector<PacketNumber> v;
    for (auto& a : out.acked) v.push_back(a.packetNumber);
    return v;
  }
  std::vector<PacketNumber> lostPns() const {
    std::vector<PacketNumber> v;
    for (auto& l : out.lost) v.push_back(l.packetNumber);
    return v;
  }

  std::vector<uint8_t> buf;
};

TEST_F(LossTest, AckResolvesPacketsSamplesRttAndUpdatesBytesInFlight) {
  for (uint64_t pn = 0; pn < 4; ++pn) send(PnSpace::AppData, pn, t0);
  EXPECT_EQ(loss.bytesInFlight(), 4000);
  // Packet 1 is the gap, so only its 1000 bytes stay in flight, and priorInFlight keeps the 4000
  // from before the ACK was applied.
  ASSERT_EQ(loss.onAckReceived(PnSpace::AppData, ack({{2, 3}, {0, 0}}), t0 + 50ms, confirmed, obs, out),
            TransportError::NoError);
  EXPECT_EQ(ackedPns(), (std::vector<PacketNumber>{0, 2, 3}));
  EXPECT_EQ(out.priorInFlight, 4000);
  EXPECT_EQ(loss.bytesInFlight(), 1000);
  EXPECT_TRUE(out.rttSampled);
  // The first sample sets the smoothed RTT directly to the 50 ms between sending at t0 and the
  // ACK.
  EXPECT_EQ(rtt.SmoothedRTT(), 50ms);
  EXPECT_EQ(obs.ackedStreams, (std::vector<uint64_t>{0, 2000, 3000}));
  EXPECT_TRUE(out.lost.empty());  // 1 is within both thresholds still

  // The same ACK again: nothing new, no second RTT sample.
  ASSERT_EQ(loss.onAckReceived(PnSpace::AppData, ack({{2, 3}, {0, 0}}), t0 + 60ms, confirmed, obs, out),
            TransportError::NoError);
  EXPECT_FALSE(out.newlyAcked);
  EXPECT_FALSE(out.rttSampled);
  // Only packet 1's Stream record is still held; the records of the acknowledged packets were
  // released.
  EXPECT_EQ(loss.history(PnSpace::AppData).framesInUse(), 1u);
}

TEST_F(LossTest, AckDelayIsDecodedWithThePeerExponent) {
  loss.setPeerAckDelayExponent(3);
  send(PnSpace::AppData, 0, t0);
  loss.onAckReceived(PnSpace::AppData, ack({{0, 0}}), t0 + 100ms, confirmed, obs, out);
  send(PnSpace::AppData, 1, t0 + 100ms);
  // 20 ms reported (2500 << 3 µs); within max_ack_delay 25 ms.
  loss.onAckReceived(PnSpace::AppData, ack({{1, 1}}, 2500), t0 + 220ms, confirmed, obs, out);
  // latestRtt is the raw 220 - 100 = 120 ms, with the ack delay not subtracted.
  EXPECT_EQ(rtt.latestRtt(), 120ms);
  // The adjusted sample is 120 - 20 = 100 ms. Against a smoothed value of 100 ms from the first
  // ACK, 7/8 * 100 + 1/8 * 100 leaves it at 100 ms.
  EXPECT_EQ(rtt.smoothedRtt(), (7 * Duration(100ms) + Duration(100ms)) / 8);
}

TEST_F(LossTest, PacketThresholdAndLossTimer) {
  for (uint64_t pn = 0; pn < 6; ++pn) send(PnSpace::AppData, pn, t0);
  loss.onAckReceived(PnSpace::AppData, ack({{5, 5}}), t0 + 100ms, confirmed, obs, out);
  // 5 >= pn + 3 for 0..2; 3 and 4 wait for the time threshold.
  EXPECT_EQ(lostPns(), (std::vector<PacketNumber>{0, 1, 2}));
  EXPECT_EQ(obs.lostStreams, (std::vector<uint64_t>{0, 1000, 2000}));
  // Packet 5 is acknowledged and 0 to 2 are lost, so only packets 3 and 4 remain, at 1000 bytes
  // each.
  EXPECT_EQ(loss.bytesInFlight(), 2000);

  LossTimer t = loss.timer(t0 + 100ms, confirmed);
  EXPECT_EQ(t.kind, TimerKind::LossTime);
  EXPECT_EQ(t.deadline, t0 + 112500us);  // 9/8 of the 100 ms RTT after sending
  TimeoutOutcome to = loss.onTimeout(t.deadline, confirmed, obs, out);
  EXPECT_EQ(to.kind, TimerKind::LossTime);
  EXPECT_EQ(lostPns(), (std::vector<PacketNumber>{3, 4}));
  EXPECT_EQ(loss.bytesInFlight(), 0);
  // A loss-time expiry declares losses but does not count as a probe timeout.
  EXPECT_EQ(loss.ptoCount(), 0u);
}

TEST_F(LossTest, TimeThresholdDeclaresOldPacketsLost) {
  send(PnSpace::AppData, 0, t0);
  send(PnSpace::AppData, 1, t0 + 200ms);
  loss.onAckReceived(PnSpace::AppData, ack({{1, 1}}), t0 + 300ms, confirmed, obs, out);
  // RTT 100 ms: packet 0 went out 300 ms ago > 112.5 ms.
  EXPECT_EQ(lostPns(), (std::vector<PacketNumber>{0}));
  EXPECT_EQ(ackedPns(), (std::vector<PacketNumber>{1}));
}

TEST_F(LossTest, AckOfUnsentPacketIsAProtocolViolation) {
  // Nothing has been sent in Handshake yet, so any acknowledgement there is rejected.
  EXPECT_EQ(loss.onAckReceived(PnSpace::Handshake, ack({{0, 0}}), t0, confirmed, obs, out),
            TransportError::ProtocolViolation);
  send(PnSpace::Handshake, 0, t0);
  // The range 0..1 includes packet 1, which was never sent, so the whole ACK is rejected.
  EXPECT_EQ(loss.onAckReceived(PnSpace::Handshake, ack({{0, 1}}), t0, confirmed, obs, out),
            TransportError::ProtocolViolation);
}

TEST_F(LossTest, NonAckElicitingPacketsStayOutOfFlightAndGiveNoRttSample) {
  send(PnSpace::AppData, 0, t0, false, 50);
  EXPECT_EQ(loss.bytesInFlight(), 0);
  loss.onAckReceived(PnSpace::AppData, ack({{0, 0}}), t0 + 10ms, confirmed, obs, out);
  EXPECT_TRUE(out.newlyAcked);
  EXPECT_FALSE(out.rttSampled);
  // The packet is resolved (newlyAcked) and its Ack frame is reported to the observer, but it is
  // not listed in out.acked because it was never counted in flight.
  EXPECT_TRUE(out.acked.empty());
  EXPECT_EQ(obs.ackedAcks, (std::vector<uint64_t>{0}));
  // With nothing ack-eliciting outstanding and the handshake status confirmed, no timer is armed.
  EXPECT_EQ(loss.timer(t0, confirmed).kind, TimerKind::None);
}

TEST_F(LossTest, ProbeTimeoutBacksOffAndResets) {
  loss.setPeerMaxAckDelay(25ms);
  send(PnSpace::AppData, 0, t0);
  // The first sample of 100 ms gives a smoothed RTT of 100 ms and rttvar of 50 ms, hence the 4 *
  // 50 = 200 in the PTO below.
  loss.onAckReceived(PnSpace::AppData, ack({{0, 0}}), t0 + 100ms, confirmed, obs, out);
  send(PnSpace::AppData, 1, t0 + 100ms);
  // PTO = srtt + 4*rttvar + max_ack_delay = 100 + 200 + 25.
  LossTimer t = loss.timer(t0 + 100ms, confirmed);
  EXPECT_EQ(t.kind, TimerKind::Pto);
  EXPECT_EQ(t.space, PnSpace::AppData);
  EXPECT_EQ(t.deadline, t0 + 100ms + 325ms);
  TimeoutOutcome to = loss.onTimeout(t.deadline, confirmed, obs, out);
  EXPECT_EQ(to.kind, TimerKind::Pto);
  EXPECT_EQ(to.probes, 2);
  EXPECT_EQ(loss.ptoCount(), 1u);
  // One expired PTO doubles the period to 650 ms, still measured from packet 1's send time.
  EXPECT_EQ(loss.timer(t.deadline, confirmed).deadline, t0 + 100ms + 650ms);
  loss.onTimeout(t0 + 750ms, confirmed, obs, out);
  // A second timeout doubles it again to 1300 ms. The query time t0 does not move the deadline,
  // which stays anchored at t0 + 100ms.
  EXPECT_EQ(loss.timer(t0, confirmed).deadline, t0 + 100ms + 1300ms);
  // An acknowledgement resets the back-off.
  send(PnSpace::AppData, 2, t0 + 800ms);
  loss.onAckReceived(PnSpace::AppData, ack({{2, 2}}), t0 + 900ms, confirmed, obs, out);
  EXPECT_EQ(loss.ptoCount(), 0u);
}

TEST_F(LossTest, HandshakeProbesAndClientAntiDeadlock) {
  HandshakeStatus early{false, false, false};
  // Nothing in flight and the server has not validated us: probe anyway.
  LossTimer t = loss.timer(t0, early);
  EXPECT_EQ(t.kind, TimerKind::Pto);
  EXPECT_EQ(t.space, PnSpace::Initial);
  // With no RTT sample yet, the base period expected here is 999 ms.
  EXPECT_EQ(t.deadline, t0 + 999ms);
  TimeoutOutcome to = loss.onTimeout(t.deadline, early, obs, out);
  EXPECT_EQ(to.space, PnSpace::Initial);
  // An Initial-space probe sends one packet, while the AppData PTO above asked for two.
  EXPECT_EQ(to.probes, 1);
  HandshakeStatus withKeys{false, true, false};
  EXPECT_EQ(loss.timer(t0, withKeys).space, PnSpace::Handshake);
  // The deadline is doubled because ptoCount is already 1 from the timeout above.
  EXPECT_EQ(loss.timer(t0, withKeys).deadline, t0 + 2 * 999ms);

  // Application data is not probed before confirmation; the Handshake
  // packet is.
  send(PnSpace::AppData, 0, t0);
  // Only AppData is outstanding and the handshake is not confirmed, so no probe timer is armed.
  EXPECT_EQ(loss.timer(t0, withKeys).kind, TimerKind::None);
  send(PnSpace::Handshake, 0, t0 + 10ms);
  t = loss.timer(t0, withKeys);
  EXPECT_EQ(t.space, PnSpace::Handshake);
  // Until the server is known to have validated us, ACKs do not reset the
  // back-off.
  loss.onAckReceived(PnSpace::Handshake, ack({{0, 0}}), t0 + 60ms, withKeys, obs, out);
  EXPECT_EQ(loss.ptoCount(), 1u);
}

TEST_F(LossTest, DiscardingASpaceDropsItsBytesSilently) {
  send(PnSpace::Initial, 0, t0);
  send(PnSpace::Initial, 1, t0);
  send(PnSpace::Handshake, 0, t0);
  EXPECT_EQ(loss.bytesInFlight(), 3000);
  loss.discardSpace(PnSpace::Initial);
  // Only the Handshake packet's 1000 bytes remain. Discarding declares nothing lost to the
  // observer.
  EXPECT_EQ(loss.bytesInFlight(), 1000);
  EXPECT_TRUE(obs.lostStreams.empty());
  EXPECT_TRUE(loss.history(PnSpace::Initial).empty());
  EXPECT_EQ(loss.history(PnSpace::Initial).framesInUse(), 0u);
}

TEST_F(LossTest, MarkAllLostForRetry) {
  send(PnSpace::Initial, 0, t0);
  send(PnSpace::Initial, 1, t0, false, 40);
  loss.markAllLost(PnSpace::Initial, t0 + 5ms, obs, out);
  // The 40-byte ACK-only packet is dropped without being listed as lost; only the ack-eliciting
  // packet 0 is.
  EXPECT_EQ(lostPns(), (std::vector<PacketNumber>{0}));
  EXPECT_EQ(obs.lostStreams, (std::vector<uint64_t>{0}));
  EXPECT_EQ(loss.bytesInFlight(), 0);
  EXPECT_TRUE(loss.history(PnSpace::Initial).empty());
}

// The controller sees the calls in the order the transport promises.
class FakeController : public congestion::CongestionController {
 public:
  std::vector<std::string> calls;
  void SetRTTStatsProvider(const congestion::RTTStatsProvider*) override {}
  void OnPacketSent(TimePoint, ByteCount, PacketNumber, ByteCount, bool) override {}
  bool CanSend(ByteCount) const override { return true; }
  bool HasPacingBudget(TimePoint) const override { return true; }
  TimePoint TimeUntilSend(ByteCount) const override { return {}; }
  ByteCount GetCongestionWindow() const override { return 0; }
  // Logs packet number, bytes and prior bytes in flight, for example "acked 3 1000 5000".
  void OnPacketAcked(PacketNumber n, ByteCount b, ByteCount prior, TimePoint) override {
    calls.push_back("acked " + std::to_string(n) + " " + std::to_string(b) + " " + std::to_string(prior));
  }
  void MaybeExitSlowStart() override { calls.push_back("exit"); }
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override { calls.push_back("ecn"); }
  // Logs prior bytes in flight and the counts of acknowledged and lost packets in one line.
  void OnCongestionEventEx(ByteCount prior, TimePoint, std::span<const congestion::AckedPacketInfo> a,
                           std::span<const congestion::LostPacketInfo> l) override {
    calls.push_back("event " + std::to_string(prior) + " " + std::to_string(a.size()) + " " +
                    std::to_string(l.size()));
  }
  void SetMaxDatagramSize(ByteCount) override {}
};

TEST_F(LossTest, ReplayOrderForTheController) {
  for (uint64_t pn = 0; pn < 5; ++pn) send(PnSpace::AppData, pn, t0);
  loss.onAckReceived(PnSpace::AppData, ack({{3, 4}}), t0 + 40ms, confirmed, obs, out);
  FakeController cc;
  replayToController(cc, out);
  // Largest acked 4 marks 0 and 1 lost by the packet threshold (4 >= pn + 3). Packet 2, sent 40 ms
  // ago, is within 9/8 of the 40 ms RTT, so the event reports 2 acked and 2 lost.
  EXPECT_EQ(cc.calls, (std::vector<std::string>{"acked 3 1000 5000", "acked 4 1000 5000", "exit", "event 5000 2 2"}));

  // A grown CE count is told between the slow-start check and the event;
  // the same count repeated is not news.
  for (uint64_t pn = 5; pn < 7; ++pn) send(PnSpace::AppData, pn, t0 + 45ms);
  AckFrame marked = ack({{5, 5}});
  marked.hasEcn = true;
  marked.ecn.ce = 1;
  loss.onAckReceived(PnSpace::AppData, marked, t0 + 85ms, confirmed, obs, out);
  cc.calls.clear();
  replayToController(cc, out);
  // Before this ACK, packets 2, 5 and 6 were in flight (3000 bytes). Acking 5 makes packet 2 lost
  // (5 >= 2 + 3), and the CE count rising from 0 to 1 produces the "ecn" call.
  EXPECT_EQ(cc.calls, (std::vector<std::string>{"acked 5 1000 3000", "exit", "ecn", "event 3000 1 1"}));
  marked = ack({{5, 6}});
  marked.hasEcn = true;
  marked.ecn.ce = 1;
  loss.onAckReceived(PnSpace::AppData, marked, t0 + 86ms, confirmed, obs, out);
  cc.calls.clear();
  replayToController(cc, out);
  // The CE count is still 1, so there is no "ecn" call. Only packet 6's 1000 bytes were in flight,
  // and nothing is lost.
  EXPECT_EQ(cc.calls, (std::vector<std::string>{"acked 6 1000 1000", "exit", "event 1000 1 0"}));

  // A non-ack-eliciting packet acked alone: nothing to tell.
  send(PnSpace::Handshake, 0, t0 + 50ms, false);
  // Handshake status confirmed is passed even though this ACK is in the Handshake space; the
  // packet acknowledged here is ACK-only.
  loss.onAckReceived(PnSpace::Handshake, ack({{0, 0}}), t0 + 60ms, confirmed, obs, out);
  cc.calls.clear();
  replayToController(cc, out);
  EXPECT_TRUE(cc.calls.empty());
}

}  // namespace
}  // namespace ovry::quic

namespace ovry::quic {
namespace {

// Hostile or extreme values saturate instead of overflowing (UBSan watches).
TEST_F(LossTest, ExtremeAckDelayAndLongBackoffSaturate) {
  loss.setPeerAckDelayExponent(20);
  send(PnSpace::AppData, 0, t0);
  // kMaxVarint shifted by exponent 20 is far beyond any real delay. The test expects the call to
  // succeed and the raw RTT to stay 30 ms.
  AckFrame a = ack({{0, 0}}, kMaxVarint);
  ASSERT_EQ(loss.onAckReceived(PnSpace::AppData, a, t0 + 30ms, confirmed, obs, out), TransportError::NoError);
  EXPECT_EQ(rtt.latestRtt(), 30ms);
  HandshakeStatus early{false, false, false};
  // Timeouts are driven at the same instant t0 without sending anything; each one still raises
  // ptoCount.
  for (int i = 0; i < 80; ++i) loss.onTimeout(t0, early, obs, out);
  EXPECT_EQ(loss.ptoCount(), 80u);
  // After 80 doublings the period is held between 1 and 24 hours instead of wrapping.
  EXPECT_LE(loss.ptoDuration(PnSpace::AppData), std::chrono::hours(24));
  EXPECT_GT(loss.ptoDuration(PnSpace::AppData), std::chrono::hours(1));
}

}  // namespace
}  // namespace ovry::quic

namespace ovry::quic {
namespace {

TEST_F(LossTest, ProbeRequeuesOldestOutstandingContent) {
  send(PnSpace::Handshake, 0, t0, false, 50);  // ACK only: skipped
  send(PnSpace::Handshake, 1, t0);
  send(PnSpace::Handshake, 2, t0);
  // The ACK-only packet 0 is skipped, and packet 1's Stream record (offset 1000) is reported lost
  // and its bytes leave flight.
  EXPECT_TRUE(loss.requeueOldest(PnSpace::Handshake, obs));
  EXPECT_EQ(obs.lostStreams, (std::vector<uint64_t>{1000}));
  EXPECT_EQ(loss.bytesInFlight(), 1000);
  EXPECT_TRUE(loss.requeueOldest(PnSpace::Handshake, obs));
  // Returns false once no ack-eliciting packet is left to requeue.
  EXPECT_FALSE(loss.requeueOldest(PnSpace::Handshake, obs));
  EXPECT_EQ(loss.bytesInFlight(), 0);
  // A late ACK for a requeued packet is harmless.
  ASSERT_EQ(loss.onAckReceived(PnSpace::Handshake, ack({{0, 2}}), t0 + 10ms, confirmed, obs, out),
            TransportError::NoError);
  // Packets 1 and 2 were already requeued and packet 0 is ACK-only, so nothing is listed as
  // acknowledged.
  EXPECT_TRUE(out.acked.empty());
  EXPECT_EQ(loss.bytesInFlight(), 0);
}

}  // namespace
}  // namespace ovry::quic
