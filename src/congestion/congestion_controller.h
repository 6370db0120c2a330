#pragma once
// The hook through which the QUIC transport drives a congestion controller,
// the RTT statistics a controller reads, and the time and size types shared by
// every controller in this library.

#include <chrono>
#include <cstdint>
#include <limits>
#include <span>

namespace ovry::congestion {

// Time: nanoseconds on the steady clock. The transport passes
// std::chrono::steady_clock::now() converted to TimePoint; tests and the
// simulator pass any monotonic value of the same type. The clock's epoch
// (a default-constructed TimePoint) means "unset" or, as a result of
// TimeUntilSend, "send at once"; a real clock never returns it, and the
// simulator starts its clock well after it.
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

inline constexpr bool isSet(TimePoint t) { return t != TimePoint{}; }

using ByteCount = std::int64_t;
using PacketNumber = std::int64_t;
inline constexpr PacketNumber invalidPacketNumber = -1;

// Bits per second. The all-ones value stands for an infinite rate.
using Bandwidth = std::uint64_t;
inline constexpr Bandwidth BytesPerSecond = 8;
inline constexpr Bandwidth infBandwidth = std::numeric_limits<Bandwidth>::max();

inline constexpr ByteCount initialMaxDatagramSize = 1280;

// Source of "now" for the parts of a controller that are not handed a time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The steady clock, for the real transport.
class DefaultClock final : public Clock {
 public:
  TimePoint now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
};

// The steady clock shared by every controller that is not given another one.
inline const Clock& defaultClock() {
  static const DefaultClock clock;
  return clock;
}

// The connection's RTT estimates; both are zero until the first RTT sample.
class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual Duration SmoothedRTT() const = 0;
  virtual Duration MinRTT() const = 0;
};

struct AckedPacketInfo {
  PacketNumber packetNumber = invalidPacketNumber;
  ByteCount bytesAcked = 0;
};

struct LostPacketInfo {
  PacketNumber packetNumber = invalidPacketNumber;
  ByteCount bytesLost = 0;
};

// What the transport calls, one operation at a time from the connection's own
// processing; controllers have no lock. The RTT statistics provider must
// outlive the controller (both belong to the connection).
class CongestionController {
 public:
  virtual ~CongestionController() = default;

  // Called once, when the controller is installed, before any other call.
  virtual void SetRTTStatsProvider(const RTTStatsProvider* provider) = 0;

  // For an ack-eliciting packet (isRetransmittable) bytesInFlight already
  // includes the packet; otherwise it is the unchanged count.
  virtual void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber packetNumber,
                            ByteCount bytes, bool isRetransmittable) = 0;

  virtual bool CanSend(ByteCount bytesInFlight) const = 0;
  virtual bool HasPacingBudget(TimePoint now) const = 0;
  // The earliest time the next packet may go; TimePoint{} means at once.
  virtual TimePoint TimeUntilSend(ByteCount bytesInFlight) const = 0;
  virtual ByteCount GetCongestionWindow() const = 0;

  // Per ACK frame: OnPacketAcked for each newly acknowledged packet,
  // MaybeExitSlowStart after an RTT sample, OnCongestionEvent for ECN marks,
  // then one OnCongestionEventEx unless both lists are empty. The lists hold
  // ack-eliciting packets only, in ascending packet-number order.
  virtual void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                             TimePoint eventTime) = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  virtual void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                                   std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;

  // Raised by path-MTU discovery; never lowered.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
};

}  // namespace ovry::congestion
