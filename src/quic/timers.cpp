// The connection's one timer: handshake and idle time-outs, keep-alive,
// delayed ACKs, loss detection and probe time-outs, pacing.

#include "quic/connection.h"

namespace ovry::quic {

HandshakeStatus Connection::handshakeStatus() const {
  HandshakeStatus hs;
  hs.confirmed = handshakeConfirmed_;
  const SpaceState& h = spaces_[index(PnSpace::Handshake)];
  hs.hasHandshakeKeys = !h.discarded && static_cast<bool>(h.tx);
  hs.peerValidatedAddress = peerValidatedAddress_;
  return hs;
}

TimePoint Connection::idleDeadline() const {
  Duration idle = cfg_.maxIdleTimeout;
  if (peerParams_.maxIdleTimeoutMs) idle = std::min<Duration>(idle, std::chrono::milliseconds(peerParams_.maxIdleTimeoutMs));
  // Never shorter than three probe periods (RFC 9000 §10.1).
  idle = std::max<Duration>(idle, 3 * loss_.ptoDuration(PnSpace::AppData));
  return idleStart_ + idle;
}

void Connection::armTimer() {
  if (ended_) return;
  const TimePoint now = steadyNow();
  TimePoint at = idleDeadline();
  auto consider = [&](TimePoint t) {
    if (t != TimePoint{} && t < at) at = t;
  };
  if (!handshakeComplete_) consider(started_ + cfg_.handshakeTimeout);
  LossTimer lt = loss_.timer(now, handshakeStatus());
  if (lt.kind != TimerKind::None) consider(lt.deadline);
  for (const SpaceState& sp : spaces_)
    if (!sp.discarded && sp.acks.hasNewPackets()) consider(sp.acks.ackDeadline());
  if (handshakeComplete_ && cfg_.keepAlivePeriod.count() > 0 && !keepAliveSent_) {
    Duration idle = cfg_.maxIdleTimeout;
    if (peerParams_.maxIdleTimeoutMs)
      idle = std::min<Duration>(idle, std::chrono::milliseconds(peerParams_.maxIdleTimeoutMs));
    consider(lastReceived_ + std::min<Duration>(cfg_.keepAlivePeriod, idle / 2));
  }
  // Pacing: wake when the pacer lets the next packet go, for anything that
  // waits for it (stream data, datagrams, retransmitted control frames).
  // A window that is full waits for ACKs instead; waking for the pacer then
  // would only spin.
  const auto inFlight = static_cast<congestion::ByteCount>(loss_.bytesInFlight());
  if (cc_->CanSend(inFlight)) {
    bool waiting = false;
    for (PnSpace s : {PnSpace::Initial, PnSpace::Handshake, PnSpace::AppData})
      if (!spaces_[index(s)].discarded && spaces_[index(s)].tx && spaceHasData(s, true)) waiting = true;
    if (waiting) {
      auto t = cc_->TimeUntilSend(inFlight);
      if (congestion::isSet(t)) consider(t);
    }
  }
  // Re-arming costs a timer-queue update and a system call, and most
  // deadlines only move later (each packet pushes the idle and ACK times
  // on): a timer already due no later than needed stays, and when it fires
  // early onTimer finds nothing due and arms it for the new time.
  if (timerAt_ != TimePoint{} && timerAt_ <= at) return;
  timerAt_ = at;
  timer_.expires_at(at);
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->timerAt_ = TimePoint{};
      self->onTimer();
    }
  });
}

void Connection::replayOutcome() {
  takePmtuProbes(outcome_.eventTime);
  if (!outcome_.acked.empty() || !outcome_.lost.empty() || outcome_.rttSampled || outcome_.ecnCongestion)
    replayToController(*cc_, outcome_);
  stats_.packetsLost += outcome_.lost.size();
  outcome_.clear();
}

void Connection::onTimer() {
  if (ended_) return;
  const TimePoint now = steadyNow();
  if (!handshakeComplete_ && now >= started_ + cfg_.handshakeTimeout) {
    terminate(Error::make<ConnectionClosedError>(CloseSource::HandshakeTimeout, false, 0, ""), false, false, 0, "");
    return;
  }
  if (now >= idleDeadline()) {
    terminate(Error::make<ConnectionClosedError>(CloseSource::IdleTimeout, false, 0, ""), false, false, 0, "");
    return;
  }
  HandshakeStatus hs = handshakeStatus();
  LossTimer lt = loss_.timer(now, hs);
  if (lt.kind != TimerKind::None && lt.deadline <= now) {
    TimeoutOutcome to = loss_.onTimeout(now, hs, *observer_, outcome_);
    replayOutcome();
    if (to.kind == TimerKind::Pto) {
      PnSpace s = to.space;
      // Without Handshake keys the client probes with an Initial packet.
      if (s == PnSpace::Handshake && !hs.hasHandshakeKeys) s = PnSpace::Initial;
      probesDue_[index(s)] += to.probes;
      if (s != PnSpace::AppData) requeueCrypto(s);
    }
  }
  if (handshakeComplete_ && cfg_.keepAlivePeriod.count() > 0 && !keepAliveSent_) {
    Duration idle = cfg_.maxIdleTimeout;
    if (peerParams_.maxIdleTimeoutMs)
      idle = std::min<Duration>(idle, std::chrono::milliseconds(peerParams_.maxIdleTimeoutMs));
    if (now >= lastReceived_ + std::min<Duration>(cfg_.keepAlivePeriod, idle / 2)) {
      pingDue_ = true;
      keepAliveSent_ = true;
    }
  }
  flush();
}

}  // namespace ovry::quic
