/*
 * Declares the BBR sender as a CongestionController, along with its tuning constants. The
 * transport reports each sent packet through OnPacketSent and each ACK frame through one
 * OnCongestionEventEx. The private steps update the round count, recovery state, min-RTT and mode.
 * They then recompute the pacing rate and the congestion window. The owned Pacer reads
 * bandwidthForPacer on every query, so a new estimate changes pacing at once. The public observers
 * only read state, and seedRandom fixes the random draw.
 */
#pragma once
// BBR version 1 as the QUICHE sender does it, with this client's variations:
// the pacer runs at twice the bandwidth estimate (at least 64 KiB/s), the
// minimum window is a fixed 5120 bytes, and the sampler drops its records
// just below the last acknowledged packet.

#include <cstdint>
#include <memory>
#include <random>

#include "congestion/bandwidth_sampler.h"
#include "congestion/congestion_controller.h"
#include "congestion/debug_log.h"
#include "congestion/pacer.h"
#include "congestion/windowed_filter.h"

namespace ovry::congestion {

// The four phases of the sender; currentMode reports the active one and bbrModeName gives its
// label.
enum bbrMode : int {
  bbrModeStartup = 0,
  bbrModeDrain = 1,
  bbrModeProbeBw = 2,
  bbrModeProbeRtt = 3,
};

// Only NotInRecovery makes inRecovery() false; the other two states both count as recovery.
enum bbrRecoveryState : int {
  bbrRecoveryStateNotInRecovery = 0,
  bbrRecoveryStateConservation = 1,
  bbrRecoveryStateGrowth = 2,
};

const char* bbrModeName(bbrMode mode);

// These two counts are datagrams, not bytes, despite the ByteCount type.
inline constexpr ByteCount initialCongestionWindowPackets = 32;
inline constexpr ByteCount maxCongestionWindowPackets = 20000;
// In bytes, independent of datagram size: with 1280-byte datagrams it is exactly four of them.
inline constexpr ByteCount defaultMinimumCongestionWindow = 5120;
inline constexpr std::uint64_t bandwidthWindowSize = 10;  // rounds
inline constexpr Duration minRttExpiry = std::chrono::seconds(10);
inline constexpr Duration probeRttTime = std::chrono::milliseconds(200);
inline constexpr ByteCount probeRttInflightMargin = 1452;
inline constexpr double startupGrowthTarget = 1.25;
inline constexpr std::int64_t defaultStartupFullLossCount = 8;
inline constexpr double startupFullLossRate = 0.02;
inline constexpr Duration defaultMinRtt = std::chrono::milliseconds(100);
inline constexpr ByteCount minBps = 65536;  // bytes per second, the pacer's floor
// Drain uses the inverse of the Startup gain, about 0.347, so it can empty the queue that Startup
// built.
inline constexpr double defaultHighGain = 2.885;
inline constexpr double defaultDrainGain = 1 / 2.885;
inline constexpr std::size_t gainCycleLength = 8;
// One phase probes at 1.25, the next drains at 0.75 and six cruise at 1, so the mean gain over the
// eight phases is (1.25 + 0.75 + 6) / 8 = 1.
inline constexpr double pacingGainTable[gainCycleLength] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

class bbrSender final : public CongestionController {
 public:
  bbrSender(const Clock& clock, ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
            ByteCount initialMaxCongestionWindow);
  // The pacer calls back into the sender, so it stays where it was built.
  bbrSender(const bbrSender&) = delete;
  bbrSender& operator=(const bbrSender&) = delete;

  void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rttStats = provider; }
  TimePoint TimeUntilSend(ByteCount bytesInFlight) const override;
  bool HasPacingBudget(TimePoint now) const override;
  bool CanSend(ByteCount bytesInFlight) const override;
  ByteCount GetCongestionWindow() const override;
  void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isRetransmittable) override;
  // These per-ACK hooks are empty; all accounting happens in OnCongestionEventEx, which the
  // transport calls after them for the same frame.
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void MaybeExitSlowStart() override {}
  void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;

  // Reported pacing rate in bits per second.
  Bandwidth PacingRate() const;

  // Observation for tests, the simulator and diagnostics.
  bbrMode currentMode() const { return mode; }
  bbrRecoveryState currentRecoveryState() const { return recoveryState; }
  // The best value of the max-bandwidth filter, in bits per second like every Bandwidth.
  Bandwidth bandwidthEstimate() const { return maxBandwidth.GetBest(); }
  bool atFullBandwidth() const { return isAtFullBandwidth; }
  std::uint64_t roundTrips() const { return roundTripCount; }
  Duration measuredMinRtt() const { return minRtt; }
  double currentPacingGain() const { return pacingGain; }
  double currentCongestionWindowGain() const { return congestionWindowGain; }
  ByteCount maxDatagramSizeNow() const { return maxDatagramSize; }
  ByteCount minimumCongestionWindow() const { return minCongestionWindow; }
  ByteCount maximumCongestionWindow() const { return maxCongestionWindow; }
  ByteCount pacerBudget(TimePoint now) const { return pacer.Budget(now); }
  // Bytes per second, the unit the Pacer's callback returns.
  ByteCount pacerBandwidth() const { return bandwidthForPacer(); }
  ByteCount targetCongestionWindow(double gain) const { return getTargetCongestionWindow(gain); }
  const bandwidthSampler& bandwidthSamplerState() const { return sampler; }
  // The first PROBE_BW phase is drawn at random; tests fix the draw.
  void seedRandom(std::uint64_t seed) { random.seed(seed); }
  DebugLog& debugLog() { return debug; }

 private:
  Duration getMinRtt() const;
  ByteCount getTargetCongestionWindow(double gain) const;
  ByteCount bandwidthForPacer() const;
  bool updateRoundTripCounter(PacketNumber lastAckedPacket);
  void updateRecoveryState(PacketNumber lastAckedPacket, bool hasLosses, bool isRoundStart);
  bool maybeUpdateMinRtt(TimePoint now, Duration sampleMinRtt);
  void updateGainCyclePhase(TimePoint now, ByteCount priorInFlight, bool hasLosses);
  void checkIfFullBandwidthReached(const sendTimeState& lastPacketSendState);
  bool shouldExitStartupDueToLoss(const sendTimeState& lastPacketSendState) const;
  void maybeExitStartupOrDrain(TimePoint now);
  void maybeEnterOrExitProbeRtt(TimePoint now, bool isRoundStart, bool minRttExpired);
  void enterStartupMode(TimePoint now);
  void enterProbeBandwidthMode(TimePoint now);
  void calculatePacingRate(ByteCount bytesLost);
  void calculateCongestionWindow(ByteCount bytesAcked, ByteCount excessAcked);
  void calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);
  bool inRecovery() const { return recoveryState != bbrRecoveryStateNotInRecovery; }

  // Null until SetRTTStatsProvider runs.
  const RTTStatsProvider* rttStats = nullptr;
  const Clock* clock;
  // Members are built in declaration order, so the pacer is constructed after clock.
  Pacer pacer;
  bbrMode mode = bbrModeStartup;
  bandwidthSampler sampler;
  std::uint64_t roundTripCount = 0;
  // Both start at invalidPacketNumber (-1), meaning no packet yet.
  PacketNumber lastSentPacket = invalidPacketNumber;
  PacketNumber currentRoundTripEnd = invalidPacketNumber;
  std::int64_t numLossEventsInRound = 0;
  ByteCount bytesLostInRound = 0;
  WindowedFilter<Bandwidth, IdentityKey> maxBandwidth;
  Duration minRtt{0};
  TimePoint minRttTimestamp;
  // These three and recoveryWindow have no default initializer, so the constructor must set them.
  ByteCount congestionWindow;
  ByteCount initialCongestionWindow;
  ByteCount maxCongestionWindow;
  ByteCount minCongestionWindow = defaultMinimumCongestionWindow;
  // Per-sender copies of the defaults.
  double highGain = defaultHighGain;
  double highCwndGain = defaultHighGain;
  double drainGain = defaultDrainGain;
  // In bits per second; PacingRate reports it.
  Bandwidth pacingRate = 0;
  double pacingGain = 1;
  double congestionWindowGain = 1;
  double congestionWindowGainConstant = 2.0;
  std::uint64_t numStartupRtts = 3;
  // The current phase in pacingGainTable; the first ProbeBw phase is chosen at random.
  std::size_t cycleCurrentOffset = 0;
  TimePoint lastCycleStart;
  bool isAtFullBandwidth = false;
  std::uint64_t roundsWithoutBandwidthGain = 0;
  Bandwidth bandwidthAtLastRound = 0;
  bool exitingQuiescence = false;
  TimePoint exitProbeRttAt;
  bool probeRttRoundPassed = false;
  bool lastSampleIsAppLimited = false;
  bbrRecoveryState recoveryState = bbrRecoveryStateNotInRecovery;
  PacketNumber endRecoveryAt = invalidPacketNumber;
  ByteCount recoveryWindow;
  ByteCount maxDatagramSize;
  ByteCount bytesInFlight = 0;
  DebugLog debug;
  // Left unseeded, it uses the standard fixed default seed of std::mt19937_64, so runs repeat
  // unless seedRandom is called.
  std::mt19937_64 random;
};

// Returns a heap-allocated sender, because the type can be neither copied nor moved.
std::unique_ptr<bbrSender> newBbrSender(const Clock& clock, ByteCount initialMaxDatagramSize,
                                        ByteCount initialCongestionWindow, ByteCount initialMaxCongestionWindow);

// The sizing the transport uses: initialMaxDatagramSize is 1280 for a UDP
// peer (1200 otherwise), with a window of 32 and a ceiling of 20000 datagrams.
std::unique_ptr<bbrSender> newBbrSenderForDatagramSize(const Clock& clock, ByteCount initialMaxDatagramSize);

}  // namespace ovry::congestion
