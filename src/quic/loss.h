// Loss detection and the probe timer (RFC 9002 §6 and Appendix A) over the
// sent-packet histories of the three packet-number spaces, with the bytes in
// flight the congestion controller sees.
//
// Processing an ACK frame yields an AckOutcome that the connection replays
// into the controller in the required order:
//   for (a : out.acked) cc.OnPacketAcked(a.packetNumber, a.bytesAcked, out.priorInFlight, out.eventTime);
//   if (out.rttSampled) cc.MaybeExitSlowStart();
//   if (out.ecnCongestion) cc.OnCongestionEvent(out.ecnPacketNumber, 0, out.priorInFlight);
//   if (!out.acked.empty() || !out.lost.empty())
//     cc.OnCongestionEventEx(out.priorInFlight, out.eventTime, out.acked, out.lost);
// (see replayToController). The frames of acknowledged and lost packets are
// handed to a LossObserver while the frame is processed.
#pragma once

#include <array>
#include <vector>

#include "congestion/congestion_controller.h"
#include "quic/frames.h"
#include "quic/rtt.h"
#include "quic/sent_history.h"
#include "quic/types.h"

namespace ovry::quic {

inline constexpr uint32_t kPacketThreshold = 3;
// Time threshold 9/8 of the RTT.
inline constexpr int kTimeThresholdNum = 9;
inline constexpr int kTimeThresholdDen = 8;

// Where the connection acts on the content of resolved packets.
class LossObserver {
 public:
  virtual ~LossObserver() = default;
  virtual void onFrameAcked(PnSpace space, const SentFrame& f) = 0;
  virtual void onFrameLost(PnSpace space, const SentFrame& f) = 0;
};

// Handshake progress as loss detection needs it (client side).
struct HandshakeStatus {
  bool confirmed = false;         // HANDSHAKE_DONE received
  bool hasHandshakeKeys = false;  // Handshake keys installed (not yet discarded)
  // The server has validated our address: any Handshake packet acknowledged
  // or the handshake confirmed. Until then the client keeps a probe timer
  // armed even with nothing in flight (anti-deadlock).
  bool peerValidatedAddress = false;
};

struct AckOutcome {
  // Bytes in flight before this ACK frame (or timeout) was processed.
  congestion::ByteCount priorInFlight = 0;
  TimePoint eventTime{};
  bool rttSampled = false;
  bool newlyAcked = false;  // any packet, ack-eliciting or not
  // Ack-eliciting packets, ascending packet numbers.
  std::vector<congestion::AckedPacketInfo> acked;
  std::vector<congestion::LostPacketInfo> lost;
  // ECN-CE count grew compared with the last ACK; the ACK frame's largest
  // acknowledged packet stands for the marked ones.
  bool ecnCongestion = false;
  uint64_t ecnPacketNumber = 0;

  void clear() {
    priorInFlight = 0;
    eventTime = {};
    rttSampled = newlyAcked = ecnCongestion = false;
    ecnPacketNumber = 0;
    acked.clear();
    lost.clear();
  }
};

// Calls the controller in the order the transport promises.
void replayToController(congestion::CongestionController& cc, const AckOutcome& out);

enum class TimerKind : uint8_t { None, LossTime, Pto };

struct LossTimer {
  TimerKind kind = TimerKind::None;
  TimePoint deadline{};
  PnSpace space = PnSpace::Initial;
};

struct TimeoutOutcome {
  TimerKind kind = TimerKind::None;
  PnSpace space = PnSpace::Initial;
  // PTO: number of ack-eliciting probe packets to send now in `space` (the
  // content of unacknowledged data, else PING). With no keys for
  // Handshake yet, the client probes with an Initial packet.
  int probes = 0;
};

class LossDetector {
 public:
  explicit LossDetector(RttStats& rtt);

  // The peer's transport parameters (defaults apply until known).
  void setPeerMaxAckDelay(Duration d) { peerMaxAckDelay_ = d; }
  void setPeerAckDelayExponent(uint8_t e) { peerAckDelayExponent_ = e; }

  SentHistory& history(PnSpace s) { return spaces_[index(s)].history; }

  // Records a packet as sent; ack-eliciting packets count in flight. Then
  // call cc.OnPacketSent(p.timeSent, bytesInFlight(), ...).
  void onPacketSent(PnSpace space, const SentPacket& p);

  // Processes one ACK frame. Returns NoError, or ProtocolViolation when it
  // acknowledges a packet number never sent. `out` is cleared first.
  TransportError onAckReceived(PnSpace space, const AckFrame& ack, TimePoint now, const HandshakeStatus& hs,
                               LossObserver& obs, AckOutcome& out);

  // When the loss-detection timer must fire next (kind None: disarm).
  LossTimer timer(TimePoint now, const HandshakeStatus& hs) const;
  // The timer fired. Lost packets (LossTime) are reported in `out`, which
  // the connection replays like an ACK outcome with an empty acked list.
  TimeoutOutcome onTimeout(TimePoint now, const HandshakeStatus& hs, LossObserver& obs, AckOutcome& out);

  // For a PTO probe: hands the frames of the oldest unacknowledged
  // ack-eliciting packet of the space to obs.onFrameLost so the probe can
  // carry them, and stops tracking that packet (it leaves bytes in flight,
  // without a loss report to the controller: a timeout is no congestion
  // signal). False when the space has no such packet (probe with PING).
  bool requeueOldest(PnSpace space, LossObserver& obs);

  // Keys of a space were discarded: its packets leave bytes in flight
  // without being reported lost, and the probe back-off restarts.
  void discardSpace(PnSpace space);

  // Our packets may have been dropped on a new path or by a Retry:
  // declares every unacknowledged packet of the space lost (for Retry and
  // 0-RTT rejection).
  void markAllLost(PnSpace space, TimePoint now, LossObserver& obs, AckOutcome& out);

  congestion::ByteCount bytesInFlight() const { return bytesInFlight_; }
  uint32_t ptoCount() const { return ptoCount_; }
  // Current probe timeout including back-off, for the idle timer's 3*PTO
  // floor; uses max_ack_delay for the application space.
  Duration ptoDuration(PnSpace space) const;
  uint64_t largestAcked(PnSpace s) const { return spaces_[index(s)].largestAcked; }

 private:
  struct Space {
    SentHistory history;
    uint64_t largestAcked = UINT64_MAX;  // none yet
    TimePoint lossTime{};
    TimePoint lastAckElicitingSent{};
    uint64_t ackElicitingInFlight = 0;
    uint64_t lastEcnCe = 0;
  };

  void detectLost(PnSpace space, TimePoint now, LossObserver& obs, AckOutcome& out);
  void declareLost(PnSpace space, SentPacket p, LossObserver& obs, AckOutcome& out);
  bool anyAckElicitingInFlight() const;
  Duration lossDelay() const;
  // Earliest PTO deadline over the spaces with ack-eliciting packets in
  // flight (kind None when there is none).
  LossTimer ptoTimer(TimePoint now, const HandshakeStatus& hs) const;

  RttStats& rtt_;
  std::array<Space, kPnSpaceCount> spaces_;
  std::vector<SentPacket> scratch_;  // reused: packets resolved by one event
  congestion::ByteCount bytesInFlight_ = 0;
  uint32_t ptoCount_ = 0;
  Duration peerMaxAckDelay_ = std::chrono::milliseconds(25);
  uint8_t peerAckDelayExponent_ = 3;
};

}  // namespace ovry::quic
