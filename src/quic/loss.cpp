#include "quic/loss.h"

#include <algorithm>

namespace ovry::quic {

namespace {
constexpr PnSpace kSpaces[] = {PnSpace::Initial, PnSpace::Handshake, PnSpace::AppData};
constexpr uint32_t kMaxBackoffShift = 30;
// Timer periods saturate here instead of overflowing the nanosecond count.
constexpr Duration kMaxPeriod = std::chrono::hours(24);

// The peer's ACK Delay field in time; absurd values saturate rather than
// overflow (the RTT code caps the delay at max_ack_delay anyway).
Duration decodeAckDelay(uint64_t field, uint8_t exponent) {
  constexpr uint64_t kMaxUs = 1'000'000'000;  // 1000 s
  const uint32_t shift = std::min<uint32_t>(exponent, 20);
  uint64_t us = field >= (kMaxUs >> shift) ? kMaxUs : field << shift;
  return std::chrono::microseconds(static_cast<int64_t>(std::min(us, kMaxUs)));
}

Duration scaled(Duration d, uint32_t shift) {
  if (d.count() > (kMaxPeriod.count() >> shift)) return kMaxPeriod;
  return d * (int64_t{1} << shift);
}
}  // namespace

void replayToController(congestion::CongestionController& cc, const AckOutcome& out) {
  for (const auto& a : out.acked) cc.OnPacketAcked(a.packetNumber, a.bytesAcked, out.priorInFlight, out.eventTime);
  if (out.rttSampled) cc.MaybeExitSlowStart();
  // A CE mark is a congestion signal without a lost packet: no bytes lost.
  if (out.ecnCongestion)
    cc.OnCongestionEvent(static_cast<congestion::PacketNumber>(out.ecnPacketNumber), 0, out.priorInFlight);
  if (!out.acked.empty() || !out.lost.empty())
    cc.OnCongestionEventEx(out.priorInFlight, out.eventTime, out.acked, out.lost);
}

LossDetector::LossDetector(RttStats& rtt) : rtt_(rtt) { scratch_.reserve(256); }

void LossDetector::onPacketSent(PnSpace space, const SentPacket& p) {
  Space& s = spaces_[index(space)];
  s.history.add(p);
  if (p.ackEliciting) {
    s.lastAckElicitingSent = p.timeSent;
    ++s.ackElicitingInFlight;
    bytesInFlight_ += p.size;
  }
}

TransportError LossDetector::onAckReceived(PnSpace space, const AckFrame& ack, TimePoint now,
                                           const HandshakeStatus& hs, LossObserver& obs, AckOutcome& out) {
  out.clear();
  out.eventTime = now;
  out.priorInFlight = bytesInFlight_;
  Space& s = spaces_[index(space)];
  if (!s.history.anySent() || ack.largestAcked > s.history.largestSent()) return TransportError::ProtocolViolation;
  if (s.largestAcked == UINT64_MAX || ack.largestAcked > s.largestAcked) s.largestAcked = ack.largestAcked;

  scratch_.clear();
  for (const AckRange& r : ack.ranges()) {
    s.history.forEachInRange(r.smallest, r.largest, [&](SentPacket& p) {
      scratch_.push_back(p);
      s.history.remove(p);
    });
  }
  if (scratch_.empty()) return TransportError::NoError;
  std::sort(scratch_.begin(), scratch_.end(), [](const SentPacket& a, const SentPacket& b) { return a.pn < b.pn; });
  out.newlyAcked = true;

  // An RTT sample needs the largest acknowledged packet to be newly
  // acknowledged and at least one newly acknowledged packet to be
  // ack-eliciting (RFC 9002 §5.1).
  const SentPacket& largest = scratch_.back();
  const bool anyEliciting =
      std::any_of(scratch_.begin(), scratch_.end(), [](const SentPacket& p) { return p.ackEliciting; });
  if (largest.pn == ack.largestAcked && anyEliciting) {
    // Initial ACKs are sent at once; a delay there only distorts the sample.
    Duration ackDelay{0};
    if (space != PnSpace::Initial) ackDelay = decodeAckDelay(ack.ackDelay, peerAckDelayExponent_);
    rtt_.update(now - largest.timeSent, ackDelay, hs.confirmed, peerMaxAckDelay_);
    out.rttSampled = true;
  }

  if (ack.hasEcn && ack.ecn.ce > s.lastEcnCe) {
    s.lastEcnCe = ack.ecn.ce;
    out.ecnCongestion = true;
    out.ecnPacketNumber = ack.largestAcked;
  }

  for (SentPacket& p : scratch_) {
    if (p.ackEliciting) {
      bytesInFlight_ -= p.size;
      --s.ackElicitingInFlight;
      out.acked.push_back({static_cast<congestion::PacketNumber>(p.pn), static_cast<congestion::ByteCount>(p.size)});
    }
    s.history.forEachFrame(p.frames, [&](const SentFrame& f) { obs.onFrameAcked(space, f); });
    s.history.release(p.frames);
  }

  detectLost(space, now, obs, out);

  // A client keeps backing off until it knows the server validated its
  // address, so anti-deadlock probes do not hammer an unresponsive server.
  if (hs.peerValidatedAddress) ptoCount_ = 0;
  return TransportError::NoError;
}

Duration LossDetector::lossDelay() const {
  Duration base = std::max(rtt_.latestRtt(), rtt_.smoothedRtt());
  return std::max(base * kTimeThresholdNum / kTimeThresholdDen, kGranularity);
}

void LossDetector::detectLost(PnSpace space, TimePoint now, LossObserver& obs, AckOutcome& out) {
  Space& s = spaces_[index(space)];
  s.lossTime = {};
  if (s.largestAcked == UINT64_MAX) return;
  const Duration delay = lossDelay();
  const TimePoint lostSendTime = now - delay;
  scratch_.clear();
  s.history.forEachInRange(0, s.largestAcked, [&](SentPacket& p) {
    if (p.timeSent <= lostSendTime || s.largestAcked >= p.pn + kPacketThreshold) {
      scratch_.push_back(p);
      s.history.remove(p);
    } else {
      TimePoint t = p.timeSent + delay;
      if (s.lossTime == TimePoint{} || t < s.lossTime) s.lossTime = t;
    }
  });
  for (const SentPacket& p : scratch_) declareLost(space, p, obs, out);
}

void LossDetector::declareLost(PnSpace space, SentPacket p, LossObserver& obs, AckOutcome& out) {
  Space& s = spaces_[index(space)];
  if (p.ackEliciting) {
    bytesInFlight_ -= p.size;
    --s.ackElicitingInFlight;
    out.lost.push_back({static_cast<congestion::PacketNumber>(p.pn), static_cast<congestion::ByteCount>(p.size)});
  }
  s.history.forEachFrame(p.frames, [&](const SentFrame& f) { obs.onFrameLost(space, f); });
  s.history.release(p.frames);
}

bool LossDetector::anyAckElicitingInFlight() const {
  for (const Space& s : spaces_)
    if (s.ackElicitingInFlight > 0) return true;
  return false;
}

Duration LossDetector::ptoDuration(PnSpace space) const {
  const uint32_t shift = std::min(ptoCount_, kMaxBackoffShift);
  Duration d = scaled(rtt_.ptoBase(), shift);
  if (space == PnSpace::AppData) d += scaled(peerMaxAckDelay_, shift);
  return std::min(d, kMaxPeriod);
}

LossTimer LossDetector::ptoTimer(TimePoint now, const HandshakeStatus& hs) const {
  if (!anyAckElicitingInFlight()) {
    // Client anti-deadlock: the server may be blocked by its amplification
    // limit until we send something, so keep probing.
    if (hs.peerValidatedAddress) return {};
    PnSpace sp = hs.hasHandshakeKeys ? PnSpace::Handshake : PnSpace::Initial;
    return {TimerKind::Pto, now + ptoDuration(sp), sp};
  }
  LossTimer best;
  for (PnSpace sp : kSpaces) {
    const Space& s = spaces_[index(sp)];
    if (s.ackElicitingInFlight == 0) continue;
    // Application data is not probed before the handshake is confirmed:
    // the peer may not be able to process it yet.
    if (sp == PnSpace::AppData && !hs.confirmed) break;
    TimePoint t = s.lastAckElicitingSent + ptoDuration(sp);
    if (best.kind == TimerKind::None || t < best.deadline) best = {TimerKind::Pto, t, sp};
  }
  return best;
}

LossTimer LossDetector::timer(TimePoint now, const HandshakeStatus& hs) const {
  LossTimer loss;
  for (PnSpace sp : kSpaces) {
    const Space& s = spaces_[index(sp)];
    if (s.lossTime == TimePoint{}) continue;
    if (loss.kind == TimerKind::None || s.lossTime < loss.deadline) loss = {TimerKind::LossTime, s.lossTime, sp};
  }
  if (loss.kind != TimerKind::None) return loss;
  return ptoTimer(now, hs);
}

TimeoutOutcome LossDetector::onTimeout(TimePoint now, const HandshakeStatus& hs, LossObserver& obs,
                                       AckOutcome& out) {
  out.clear();
  out.eventTime = now;
  out.priorInFlight = bytesInFlight_;
  LossTimer t = timer(now, hs);
  if (t.kind == TimerKind::LossTime) {
    detectLost(t.space, now, obs, out);
    return {TimerKind::LossTime, t.space, 0};
  }
  if (t.kind == TimerKind::None) return {};
  ++ptoCount_;
  // With nothing in flight only one probe is needed to unblock the server;
  // otherwise two, so one loss does not cost another timeout.
  int probes = anyAckElicitingInFlight() ? 2 : 1;
  return {TimerKind::Pto, t.space, probes};
}

bool LossDetector::requeueOldest(PnSpace space, LossObserver& obs) {
  Space& s = spaces_[index(space)];
  SentPacket* oldest = nullptr;
  s.history.forEach([&](SentPacket& p) {
    if (!oldest && p.ackEliciting) oldest = &p;
  });
  if (!oldest) return false;
  SentPacket p = *oldest;
  s.history.remove(*oldest);
  bytesInFlight_ -= p.size;
  --s.ackElicitingInFlight;
  s.history.forEachFrame(p.frames, [&](const SentFrame& f) { obs.onFrameLost(space, f); });
  s.history.release(p.frames);
  return true;
}

void LossDetector::discardSpace(PnSpace space) {
  Space& s = spaces_[index(space)];
  s.history.forEach([&](SentPacket& p) {
    if (p.ackEliciting) bytesInFlight_ -= p.size;
  });
  s.history.clear();
  s.lossTime = {};
  s.lastAckElicitingSent = {};
  s.ackElicitingInFlight = 0;
  ptoCount_ = 0;
}

void LossDetector::markAllLost(PnSpace space, TimePoint now, LossObserver& obs, AckOutcome& out) {
  out.clear();
  out.eventTime = now;
  out.priorInFlight = bytesInFlight_;
  Space& s = spaces_[index(space)];
  scratch_.clear();
  s.history.forEach([&](SentPacket& p) {
    scratch_.push_back(p);
    s.history.remove(p);
  });
  for (const SentPacket& p : scratch_) declareLost(space, p, obs, out);
  s.lossTime = {};
}

}  // namespace ovry::quic
