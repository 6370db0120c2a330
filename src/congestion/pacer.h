#pragma once
// Token-bucket pacer shared by Brutal and BBR: spaces packets at the owning
// controller's bandwidth while allowing bursts of a few milliseconds' worth
// (never fewer than ten datagrams).

#include <functional>

#include "congestion/congestion_controller.h"

namespace ovry::congestion {

inline constexpr ByteCount maxBurstPackets = 10;
inline constexpr std::int64_t maxBurstPacingDelayMultiplier = 4;
inline constexpr Duration minPacingDelay = std::chrono::milliseconds(1);

class Pacer {
 public:
  // Asked on every use; returns bytes per second.
  using BandwidthFunc = std::function<ByteCount()>;

  explicit Pacer(BandwidthFunc getBandwidth);

  ByteCount Budget(TimePoint now) const;
  void SentPacket(TimePoint sendTime, ByteCount size);
  // TimePoint{} when a datagram may go at once.
  TimePoint TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize = size; }

  ByteCount maxBurstSize() const;

 private:
  ByteCount budgetAtLastSent;
  ByteCount maxDatagramSize;
  TimePoint lastSentTime;
  BandwidthFunc getBandwidth;
};

}  // namespace ovry::congestion
