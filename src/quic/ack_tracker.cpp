#include "quic/ack_tracker.h"

#include <algorithm>

namespace ovry::quic {

AckTracker::AckTracker(AckTrackerConfig cfg) : cfg_(cfg) {
  cfg_.maxRanges = std::clamp<size_t>(cfg_.maxRanges, 1, kRangeCapacity);
  if (cfg_.ackElicitingThreshold == 0) cfg_.ackElicitingThreshold = 1;
}

bool AckTracker::isDuplicate(uint64_t pn) const {
  if (pn < floor_) return true;
  if (count_ == 0 || pn > ranges_[0].largest) return false;
  for (size_t i = 0; i < count_; ++i) {
    if (pn > ranges_[i].largest) return false;  // in the gap above range i
    if (pn >= ranges_[i].smallest) return true;
  }
  // Below every range: with no room for another range it would be forgotten
  // at once, so treat it as too old to track.
  return count_ == cfg_.maxRanges && pn + 1 < ranges_[count_ - 1].smallest;
}

bool AckTracker::onPacketReceived(uint64_t pn, TimePoint now, bool ackEliciting, Ecn ecn) {
  if (isDuplicate(pn)) return false;
  const bool hadAny = hasLargest_;
  const bool outOfOrder = hadAny && (pn < largest_ || pn > largest_ + 1);
  insert(pn);
  if (!hadAny || pn > largest_) {
    largest_ = pn;
    largestTime_ = now;
    hasLargest_ = true;
  }
  switch (ecn) {
    case Ecn::Ect0: ++ecn_.ect0; ecnSeen_ = true; break;
    case Ecn::Ect1: ++ecn_.ect1; ecnSeen_ = true; break;
    case Ecn::Ce: ++ecn_.ce; ecnSeen_ = true; break;
    case Ecn::NotEct: break;
  }
  newSinceAck_ = true;
  if (!ackEliciting) return true;
  ++elicitingSinceAck_;
  // Reordering and CE marks are reported at once so the sender's loss and
  // congestion reactions are not delayed (RFC 9000 §13.2.1).
  if (cfg_.immediate || elicitingSinceAck_ >= cfg_.ackElicitingThreshold || outOfOrder || ecn == Ecn::Ce) {
    ackNow_ = true;
  } else if (ackDeadline_ == TimePoint{}) {
    ackDeadline_ = now + cfg_.maxAckDelay;
  }
  return true;
}

void AckTracker::insert(uint64_t pn) {
  size_t i = 0;
  while (i < count_ && ranges_[i].largest >= pn) ++i;
  // Now pn lies above range i (if any) and below range i-1 (if any).
  const bool joinsAbove = i > 0 && ranges_[i - 1].smallest == pn + 1;
  const bool joinsBelow = i < count_ && ranges_[i].largest + 1 == pn;
  if (joinsAbove && joinsBelow) {
    ranges_[i - 1].smallest = ranges_[i].smallest;
    std::copy(ranges_.begin() + i + 1, ranges_.begin() + count_, ranges_.begin() + i);
    --count_;
    return;
  }
  if (joinsAbove) {
    ranges_[i - 1].smallest = pn;
    return;
  }
  if (joinsBelow) {
    ranges_[i].largest = pn;
    return;
  }
  if (count_ == cfg_.maxRanges) {
    if (i == count_) return;  // would be the oldest range; isDuplicate keeps this rare
    dropOldest();
  }
  std::copy_backward(ranges_.begin() + i, ranges_.begin() + count_, ranges_.begin() + count_ + 1);
  ranges_[i] = {pn, pn};
  ++count_;
}

void AckTracker::dropOldest() {
  --count_;
  floor_ = std::max(floor_, ranges_[count_].largest + 1);
}

uint64_t AckTracker::encodeAckDelay(Duration delay, uint8_t exponent) {
  if (delay < Duration::zero()) return 0;
  uint64_t us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
  return us >> exponent;
}

size_t AckTracker::writeAck(std::span<uint8_t> out, TimePoint now) const {
  if (count_ == 0) return 0;
  uint64_t delay = encodeAckDelay(now - largestTime_, cfg_.ackDelayExponent);
  return writeAckFrame(out, ranges(), delay, ecnSeen_ ? &ecn_ : nullptr);
}

uint64_t AckTracker::onAckSent() {
  elicitingSinceAck_ = 0;
  newSinceAck_ = false;
  ackNow_ = false;
  ackDeadline_ = {};
  return count_ ? ranges_[0].largest : 0;
}

void AckTracker::onAckAcked(uint64_t largest) {
  // The peer has seen an ACK covering everything up to `largest`; stop
  // reporting it. Packets at or below it arriving later count as seen.
  while (count_ > 0 && ranges_[count_ - 1].largest <= largest) --count_;
  if (count_ > 0 && ranges_[count_ - 1].smallest <= largest) ranges_[count_ - 1].smallest = largest + 1;
  floor_ = std::max(floor_, largest + 1);
}

}  // namespace ovry::quic
