/*
 * Tracks QUIC flow-control and stream-count limits in both directions, using plain counters and no
 * I/O. SendCredit and OutgoingStreamLimit check our sending against limits the peer raises, and
 * each reports being blocked once per limit. ReceiveWindow and IncomingStreamLimit check the peer
 * against limits we grant and say when a larger one is due. Callers pair each take method with
 * sending the matching frame.
 */
#include "quic/flow_control.h"

namespace ovry::quic {

bool SendCredit::raise(uint64_t newLimit) {
  // Equal or smaller values are dropped, so a reordered older frame cannot shrink the credit.
  if (newLimit <= limit_) return false;
  limit_ = newLimit;
  return true;
}

// A request beyond available() pins used_ at limit_, so available() stays at zero.
void SendCredit::consume(uint64_t n) { used_ = n > available() ? limit_ : used_ + n; }

bool SendCredit::takeBlocked() {
  // blockedReportedAt_ holds the limit last reported, and UINT64_MAX means none. Example: with
  // limit 1000 and used 1000, the first call is true and later calls are false until the limit
  // moves.
  if (used_ < limit_ || blockedReportedAt_ == limit_) return false;
  blockedReportedAt_ = limit_;
  return true;
}

// Resetting to UINT64_MAX lets the next takeBlocked() fire again.
void SendCredit::onBlockedLost(uint64_t lostLimit) {
  // Only worth repeating if we are still stuck at that very limit.
  if (lostLimit == limit_ && blockedReportedAt_ == limit_) blockedReportedAt_ = UINT64_MAX;
}

TransportError ReceiveWindow::onReceivedUpTo(uint64_t offset) {
  // offset is an end offset, so reaching exactly limit_ passes. A lower, retransmitted offset
  // leaves received_ unchanged.
  if (offset > limit_) return TransportError::FlowControlError;
  if (offset > received_) received_ = offset;
  return TransportError::NoError;
}

TransportError ReceiveWindow::onReceivedMore(uint64_t delta) {
  // Comparing with the remaining room avoids overflowing received_ + delta. Both receive paths
  // keep received_ <= limit_.
  if (delta > limit_ - received_) return TransportError::FlowControlError;
  received_ += delta;
  return TransportError::NoError;
}

void ReceiveWindow::onConsumed(uint64_t n) {
  consumed_ += n;
  // Keeping consumed_ <= received_ <= limit_ means limit_ - consumed_ never wraps.
  if (consumed_ > received_) consumed_ = received_;
}

// Example: with window 8 MiB, limit 8 MiB and consumed 4 MiB, the test is 4 MiB * 2 <= 8 MiB, so
// an update is due.
bool ReceiveWindow::updateDue() const {
  // The application has used up half the window since the last update:
  // announcing early keeps a fast sender from stalling on the round trip.
  return (limit_ - consumed_) * 2 <= window_ && limit_ < kMaxVarint;
}

uint64_t ReceiveWindow::takeUpdate() {
  // Continuing the example, next becomes 4 + 8 = 12 MiB. The limit only grows, and sending it also
  // clears a pending resend.
  uint64_t next = consumed_ + window_;
  if (next > kMaxVarint) next = kMaxVarint;
  if (next > limit_) limit_ = next;
  resend_ = false;
  return limit_;
}

void ReceiveWindow::onUpdateLost(uint64_t lostLimit) {
  // Only the current limit is resent; a lost older value is already superseded.
  if (lostLimit == limit_) resend_ = true;
}

bool OutgoingStreamLimit::open(uint64_t& index) {
  if (opened_ >= max_) {
    wantBlocked_ = true;
    return false;
  }
  // Indices start at 0, so with max_ 3 the indices 0, 1 and 2 succeed.
  index = opened_++;
  return true;
}

bool OutgoingStreamLimit::raise(uint64_t newMax) {
  if (newMax > kMaxStreamsLimitValue) newMax = kMaxStreamsLimitValue;
  if (newMax <= max_) return false;
  max_ = newMax;
  wantBlocked_ = false;
  return true;
}

bool OutgoingStreamLimit::takeBlocked() {
  // Reports only after a failed open(), only while still at max_, and only once per max_ value.
  if (!wantBlocked_ || opened_ < max_ || blockedReportedAt_ == max_) return false;
  blockedReportedAt_ = max_;
  wantBlocked_ = false;
  return true;
}

TransportError IncomingStreamLimit::onPeerStream(uint64_t index) const {
  // Indices start at 0: with max_ 100, index 99 passes and index 100 fails.
  return index >= max_ ? TransportError::StreamLimitError : TransportError::NoError;
}

void IncomingStreamLimit::onStreamClosed() { ++closed_; }

bool IncomingStreamLimit::updateDue() const {
  if (window_ == 0) return false;
  uint64_t target = closed_ + window_;
  // Example: window 100, max 100 and closed 50 give target 150, and 50 * 2 >= 100, so an update is
  // due; takeUpdate() then returns 150.
  return target > max_ && (target - max_) * 2 >= window_;
}

uint64_t IncomingStreamLimit::takeUpdate() {
  uint64_t target = closed_ + window_;
  if (target > kMaxStreamsLimitValue) target = kMaxStreamsLimitValue;
  if (target > max_) max_ = target;
  return max_;
}

}  // namespace ovry::quic
