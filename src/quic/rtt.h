// Round-trip time estimate of a connection (RFC 9002 §5): latest, minimum,
// smoothed RTT and variation. It is also the RTT statistics provider that the
// congestion controllers read.
#pragma once

#include "congestion/congestion_controller.h"
#include "quic/types.h"

namespace ovry::quic {

inline constexpr Duration kInitialRtt = std::chrono::milliseconds(333);
inline constexpr Duration kGranularity = std::chrono::milliseconds(1);

class RttStats final : public congestion::RTTStatsProvider {
 public:
  // For the controllers: zero until the first sample.
  Duration SmoothedRTT() const override { return hasSample_ ? smoothed_ : Duration::zero(); }
  Duration MinRTT() const override { return hasSample_ ? min_ : Duration::zero(); }

  bool hasSample() const { return hasSample_; }
  // Before the first sample these hold the initial values (333 ms, 166.5 ms)
  // so timers can be computed; latest and min are zero then.
  Duration latestRtt() const { return latest_; }
  Duration minRtt() const { return min_; }
  Duration smoothedRtt() const { return smoothed_; }
  Duration rttVar() const { return var_; }

  // One RTT sample: `latest` is now minus the send time of the largest newly
  // acknowledged packet, `ackDelay` the decoded ACK Delay. Once the
  // handshake is confirmed the delay is capped at the peer's max_ack_delay;
  // before that, it is used as reported (RFC 9002 §5.3).
  void update(Duration latest, Duration ackDelay, bool handshakeConfirmed, Duration peerMaxAckDelay);

  // smoothed_rtt + max(4 * rttvar, kGranularity): the PTO period without
  // max_ack_delay and back-off.
  Duration ptoBase() const;

  // Forget the estimate (e.g. on a new path); back to the initial values.
  void reset();

 private:
  Duration latest_{0};
  Duration min_{0};
  Duration smoothed_{kInitialRtt};
  Duration var_{kInitialRtt / 2};
  bool hasSample_ = false;
};

}  // namespace ovry::quic
