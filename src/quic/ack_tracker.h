// Received packet numbers of one packet-number space: duplicate detection,
// when to acknowledge (threshold, out-of-order, max_ack_delay) and the ACK
// frame itself. Fixed storage, no allocation after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quic/frames.h"
#include "quic/types.h"

namespace ovry::quic {

// ECN codepoint of a received datagram, from the IP header (when known).
enum class Ecn : uint8_t { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };

struct AckTrackerConfig {
  // Our max_ack_delay and ack_delay_exponent transport parameters.
  Duration maxAckDelay = std::chrono::milliseconds(25);
  uint8_t ackDelayExponent = 3;
  // ACK after this many ack-eliciting packets even before max_ack_delay.
  uint32_t ackElicitingThreshold = 2;
  // Initial and Handshake packets are acknowledged at once.
  bool immediate = false;
  // Ranges kept (and so reported); older ones are forgotten.
  size_t maxRanges = 32;
};

class AckTracker {
 public:
  static constexpr size_t kRangeCapacity = 64;

  explicit AckTracker(AckTrackerConfig cfg = {});

  // True when `pn` was already received or is older than anything tracked;
  // such a packet must be dropped without processing.
  bool isDuplicate(uint64_t pn) const;

  // Records a packet that decrypted. Returns false (and records nothing) for
  // a duplicate.
  bool onPacketReceived(uint64_t pn, TimePoint now, bool ackEliciting, Ecn ecn = Ecn::NotEct);

  // An ACK is owed right away (threshold reached, reordering, CE mark, or an
  // immediate space with an ack-eliciting packet pending).
  bool ackNow() const { return ackNow_; }
  // When a delayed ACK falls due; TimePoint{} when none is owed.
  TimePoint ackDeadline() const { return ackDeadline_; }
  // Something received is not yet acknowledged; an ACK may ride along with
  // other frames.
  bool hasNewPackets() const { return newSinceAck_; }
  // An ack-eliciting packet awaits acknowledgement.
  bool ackElicitingPending() const { return elicitingSinceAck_ > 0; }

  // Writes an ACK frame for everything tracked (0 when nothing was received
  // or not even one range fits). Does not change state: call onAckSent once
  // the packet holding it is committed.
  size_t writeAck(std::span<uint8_t> out, TimePoint now) const;
  // Returns the largest packet number the ACK covered (record it with the
  // sent packet so onAckAcked can prune when the peer confirms it).
  uint64_t onAckSent();
  // The peer acknowledged a packet of ours carrying an ACK whose largest
  // acknowledged was `largest`; ranges up to it need not be repeated.
  void onAckAcked(uint64_t largest);

  // Nothing left to report (nothing received, or all of it confirmed).
  bool empty() const { return count_ == 0; }
  bool anyReceived() const { return hasLargest_; }
  uint64_t largestReceived() const { return largest_; }
  TimePoint largestReceivedTime() const { return largestTime_; }
  // Tracked ranges, largest first.
  std::span<const AckRange> ranges() const { return {ranges_.data(), count_}; }
  const EcnCounts& ecnCounts() const { return ecn_; }
  bool ecnSeen() const { return ecnSeen_; }

  // Encoded ACK Delay field value for a measured delay.
  static uint64_t encodeAckDelay(Duration delay, uint8_t exponent);

 private:
  void insert(uint64_t pn);
  void dropOldest();

  AckTrackerConfig cfg_;
  std::array<AckRange, kRangeCapacity> ranges_{};
  size_t count_ = 0;
  uint64_t floor_ = 0;  // everything below is treated as seen
  uint64_t largest_ = 0;
  bool hasLargest_ = false;
  TimePoint largestTime_{};
  uint32_t elicitingSinceAck_ = 0;
  bool newSinceAck_ = false;
  bool ackNow_ = false;
  TimePoint ackDeadline_{};
  EcnCounts ecn_;
  bool ecnSeen_ = false;
};

}  // namespace ovry::quic
