// Path-MTU probing on a live connection: sending padded PING probes, and
// taking their fate out of the loss report before the congestion controller
// sees it (a probe too large for the path says nothing about congestion).

#include <algorithm>

#include "quic/connection.h"

namespace ovry::quic {

void Connection::maybeSendPmtuProbe(TimePoint now) {
  if (cfg_.disablePathMtuDiscovery || !handshakeConfirmed_ || closePending_) return;
  if (pmtu_.state() == PmtuDiscovery::State::Base) {
    pmtu_.setPeerMaxUdpPayload(peerParams_.maxUdpPayloadSize);
    pmtu_.start(now);
  }
  // Three probe periods without an answer: the probe is taken as lost even
  // if the loss detector stopped tracking it.
  const size_t size = pmtu_.probeDue(now, 3 * loss_.ptoDuration(PnSpace::AppData));
  if (size == 0 || size > UdpIo::kMaxDatagram) return;
  if (!cc_->CanSend(static_cast<congestion::ByteCount>(loss_.bytesInFlight()))) return;
  SpaceState& sp = spaces_[index(PnSpace::AppData)];
  const uint64_t pn = sp.nextPn;
  const size_t n = buildPacket(PnSpace::AppData, io_.sendSlot(), size, false, true, now, size);
  if (n == 0) return;
  pmtu_.onProbeSent(pn, n, now);
  if (trace_) fmt::print(stderr, "quic: path-MTU probe pn {} size {}\n", pn, n);
  // On its own, never inside a segmentation-offload batch: a batch may
  // reach the wire in a form that skips the size checks on its way (a veth
  // forwards it whole), and a refusal of its size must hit the probe only.
  // A size this host refuses to send (larger than the interface allows) is
  // settled at once, without waiting for three losses.
  if (io_.send(std::span<const uint8_t>(io_.sendSlot(), n), peer_) == platform::SendStatus::TooBig)
    pmtu_.onProbeTooBig(pn, now);
}

void Connection::takePmtuProbes(TimePoint now) {
  if (pmtu_.probesSent() == 0) return;
  for (const auto& a : outcome_.acked) {
    const auto pn = static_cast<uint64_t>(a.packetNumber);
    if (!pmtu_.isProbe(pn)) continue;
    if (pmtu_.onProbeAcked(pn, now) && pmtu_.current() > maxPacketSize_) {
      maxPacketSize_ = pmtu_.current();
      cc_->SetMaxDatagramSize(static_cast<congestion::ByteCount>(maxPacketSize_));
      if (trace_) fmt::print(stderr, "quic: path MTU now {}\n", maxPacketSize_);
    }
  }
  auto& lost = outcome_.lost;
  lost.erase(std::remove_if(lost.begin(), lost.end(),
                            [&](const congestion::LostPacketInfo& l) {
                              const auto pn = static_cast<uint64_t>(l.packetNumber);
                              if (!pmtu_.isProbe(pn)) return false;
                              pmtu_.onProbeLost(pn, now);
                              return true;
                            }),
             lost.end());
}

}  // namespace ovry::quic
