#include "quic/rtt.h"

#include <algorithm>

namespace ovry::quic {

void RttStats::update(Duration latest, Duration ackDelay, bool handshakeConfirmed, Duration peerMaxAckDelay) {
  if (latest <= Duration::zero()) latest = Duration(1);  // clock granularity: never a zero RTT
  latest_ = latest;
  if (!hasSample_) {
    hasSample_ = true;
    min_ = latest;
    smoothed_ = latest;
    var_ = latest / 2;
    return;
  }
  // The minimum ignores ack delay: it is the floor of what the path can do.
  min_ = std::min(min_, latest);
  if (ackDelay < Duration::zero()) ackDelay = Duration::zero();
  if (handshakeConfirmed) ackDelay = std::min(ackDelay, peerMaxAckDelay);
  // Subtract the peer's delay only where that cannot go below min_rtt.
  Duration adjusted = latest;
  if (latest >= min_ + ackDelay) adjusted = latest - ackDelay;
  Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  var_ = (3 * var_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

Duration RttStats::ptoBase() const { return smoothed_ + std::max(4 * var_, kGranularity); }

void RttStats::reset() { *this = RttStats(); }

}  // namespace ovry::quic
