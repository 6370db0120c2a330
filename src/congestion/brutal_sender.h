#pragma once
// Brutal: sends at the rate agreed with the server whatever the loss, raised
// by the inverse of the acknowledgement rate of the last five seconds (at most
// by 1.25). It never probes and never backs off.

#include <array>
#include <memory>

#include "congestion/congestion_controller.h"
#include "congestion/debug_log.h"
#include "congestion/pacer.h"

namespace ovry::congestion {

inline constexpr std::size_t pktInfoSlotCount = 5;
inline constexpr std::uint64_t minSampleCount = 50;
inline constexpr double minAckRate = 0.8;
inline constexpr double congestionWindowMultiplier = 2;
inline constexpr std::int64_t debugPrintInterval = 2;  // seconds
inline constexpr ByteCount brutalWindowWithoutRtt = 10240;

struct pktInfo {
  std::int64_t Timestamp = 0;
  std::uint64_t AckCount = 0;
  std::uint64_t LossCount = 0;
};

class BrutalSender final : public CongestionController {
 public:
  // bps: target send rate in bytes per second.
  explicit BrutalSender(std::int64_t bps);
  // The pacer calls back into the sender, so it stays where it was built.
  BrutalSender(const BrutalSender&) = delete;
  BrutalSender& operator=(const BrutalSender&) = delete;

  void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rttStats = provider; }
  TimePoint TimeUntilSend(ByteCount bytesInFlight) const override;
  bool HasPacingBudget(TimePoint now) const override;
  bool CanSend(ByteCount bytesInFlight) const override;
  ByteCount GetCongestionWindow() const override;
  void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isRetransmittable) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void MaybeExitSlowStart() override {}
  void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;

  double currentAckRate() const { return ackRate; }
  // Debug output goes here; the switch itself comes from the environment.
  DebugLog& debugLog() { return debug; }

 private:
  Duration smoothedRtt() const { return rttStats ? rttStats->SmoothedRTT() : Duration::zero(); }
  void updateAckRate(std::int64_t t);

  const RTTStatsProvider* rttStats = nullptr;
  std::int64_t bps;
  ByteCount maxDatagramSize = initialMaxDatagramSize;
  Pacer pacer;
  std::array<pktInfo, pktInfoSlotCount> pktInfoSlots{};
  double ackRate = 1.0;
  DebugLog debug;
  std::int64_t lastAckPrintTimestamp = 0;
};

std::unique_ptr<BrutalSender> NewBrutalSender(std::int64_t bps);

}  // namespace ovry::congestion
