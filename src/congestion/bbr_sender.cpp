/*
 * Runs the BBR congestion controller. Each ack/loss event goes through OnCongestionEventEx, which
 * updates the round counter and recovery state, takes a sample from the bandwidth sampler, and
 * updates the windowed max bandwidth and the min RTT. It then advances the mode machine (STARTUP,
 * DRAIN, PROBE_BW, PROBE_RTT) and recomputes pacing rate, congestion window and recovery window,
 * in that order. The pacer asks for its rate through bandwidthForPacer, and OnPacketSent feeds
 * both the pacer and the sampler. Window and rate targets come from min RTT times max bandwidth,
 * scaled by the current mode's gains.
 */
#include "congestion/bbr_sender.h"

#include <algorithm>

#include "base/duration.h"

namespace ovry::congestion {

namespace {
constexpr std::int64_t nanosPerSecond = 1'000'000'000;
}

// Returns "?" for a value outside the four modes.
const char* bbrModeName(bbrMode m) {
  switch (m) {
    case bbrModeStartup: return "STARTUP";
    case bbrModeDrain: return "DRAIN";
    case bbrModeProbeBw: return "PROBE_BW";
    case bbrModeProbeRtt: return "PROBE_RTT";
  }
  return "?";
}

// The pacer's lambda captures this, so the sender must stay at its construction address; the
// factories hand it out in a unique_ptr.
bbrSender::bbrSender(const Clock& clk, ByteCount initialMaxDatagramSize, ByteCount initialWindow,
                     ByteCount initialMaxWindow)
    : clock(&clk),
      pacer([this] { return bandwidthForPacer(); }),
      sampler(bandwidthWindowSize),
      maxBandwidth(bandwidthWindowSize, 0),
      congestionWindow(initialWindow),
      initialCongestionWindow(initialWindow),
      maxCongestionWindow(initialMaxWindow),
      recoveryWindow(initialMaxWindow),
      maxDatagramSize(initialMaxDatagramSize),
      debug("BBRSender", "HYSTERIA_BBR_DEBUG"),
      random(std::random_device{}()) {
  // enterStartupMode copies highCwndGain before it is raised to 2, so the window gain is set again
  // right after.
  enterStartupMode(clock->now());
  // Startup keeps a window gain of 2 (not the pacing gain) from here on.
  highCwndGain = 2.0;
  congestionWindowGain = highCwndGain;
}

std::unique_ptr<bbrSender> newBbrSender(const Clock& clock, ByteCount initialMaxDatagramSize,
                                        ByteCount initialCongestionWindow, ByteCount initialMaxCongestionWindow) {
  return std::make_unique<bbrSender>(clock, initialMaxDatagramSize, initialCongestionWindow,
                                     initialMaxCongestionWindow);
}

std::unique_ptr<bbrSender> newBbrSenderForDatagramSize(const Clock& clock, ByteCount initialMaxDatagramSize) {
  // Both windows are configured in packets and scaled by the datagram size.
  return newBbrSender(clock, initialMaxDatagramSize, initialCongestionWindowPackets * initialMaxDatagramSize,
                      maxCongestionWindowPackets * initialMaxDatagramSize);
}

// The byte count is ignored; only the pacer's schedule decides.
TimePoint bbrSender::TimeUntilSend(ByteCount) const { return pacer.TimeUntilSend(); }

// A budget smaller than one full datagram counts as none.
bool bbrSender::HasPacingBudget(TimePoint now) const { return pacer.Budget(now) >= maxDatagramSize; }

// The comparison is strict: in-flight equal to the window blocks sending.
bool bbrSender::CanSend(ByteCount inFlight) const { return inFlight < GetCongestionWindow(); }

ByteCount bbrSender::GetCongestionWindow() const {
  // PROBE_RTT pins the window to its floor whatever the computed value is; recovery can only lower
  // the window.
  if (mode == bbrModeProbeRtt) return minCongestionWindow;
  if (inRecovery()) return std::min(congestionWindow, recoveryWindow);
  return congestionWindow;
}

void bbrSender::OnPacketSent(TimePoint sentTime, ByteCount inFlight, PacketNumber packetNumber, ByteCount bytes,
                             bool isRetransmittable) {
  pacer.SentPacket(sentTime, bytes);
  lastSentPacket = packetNumber;
  bytesInFlight = inFlight;
  // Sending from an idle connection sets exitingQuiescence, so the next event cannot start
  // PROBE_RTT; maybeEnterOrExitProbeRtt clears the flag.
  if (inFlight == 0) exitingQuiescence = true;
  sampler.OnPacketSent(sentTime, packetNumber, bytes, inFlight, isRetransmittable);
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize) {
    // The transport never lowers the size; keep the larger one rather than
    // shrink the burst floor under packets already paced for it.
    debug.write(fmt::format("congestion BUG: decreased max datagram size from {} to {}", maxDatagramSize, size));
    return;
  }
  maxDatagramSize = size;
  // The pacer keeps its own copy, so both are updated together.
  pacer.SetMaxDatagramSize(size);
}

Bandwidth bbrSender::PacingRate() const {
  // Before any rate has been computed, this is highGain times the initial window over min RTT.
  // Example: 40,000 bytes over 100 ms is 400,000 bytes per second, or 3,200,000 bits per second
  // with BytesPerSecond 8, which is then scaled by highGain.
  if (pacingRate != 0) return pacingRate;
  return static_cast<Bandwidth>(highGain *
                                static_cast<double>(BandwidthFromDelta(initialCongestionWindow, getMinRtt())));
}

Duration bbrSender::getMinRtt() const {
  // Falls back in order: the sender's own min RTT, then the shared RTT stats, then defaultMinRtt.
  if (minRtt != Duration::zero()) return minRtt;
  const Duration statsMin = rttStats ? rttStats->MinRTT() : Duration::zero();
  if (statsMin != Duration::zero()) return statsMin;
  return defaultMinRtt;
}

ByteCount bbrSender::getTargetCongestionWindow(double gain) const {
  // Product first, in 128 bits so that a long RTT at a high rate cannot wrap.
  const auto bdp = static_cast<ByteCount>(static_cast<unsigned __int128>(getMinRtt().count()) *
                                          maxBandwidth.GetBest() / BytesPerSecond / nanosPerSecond);
  // The BDP in bytes is RTT in ns times bits per second, divided by BytesPerSecond and by 10^9.
  // Example: 50 ms at 80,000,000 bits/s gives 50e6 * 80e6 / 8 / 1e9 = 500,000 bytes, and gain 2
  // makes 1,000,000.
  auto cwnd = static_cast<ByteCount>(gain * static_cast<double>(bdp));
  // A zero BDP, as before any bandwidth sample, falls back to the gain times the initial window.
  if (cwnd == 0) cwnd = static_cast<ByteCount>(gain * static_cast<double>(initialCongestionWindow));
  return std::max(cwnd, minCongestionWindow);
}

ByteCount bbrSender::bandwidthForPacer() const {
  // Bits per second times congestionWindowGain, times 0.125 to give bytes per second, and never
  // below minBps. Example: 80,000,000 bits/s at gain 2 gives 20,000,000.
  const auto bps =
      static_cast<ByteCount>(static_cast<double>(maxBandwidth.GetBest()) * congestionWindowGain * 0.125);
  return std::max(bps, minBps);
}

void bbrSender::OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                                    std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) {
  // Totals are taken before the event, so the bytes this event acked and lost come out as
  // differences once the sampler has run.
  const ByteCount totalBytesAckedBefore = sampler.TotalBytesAcked();
  const ByteCount totalBytesLostBefore = sampler.TotalBytesLost();

  // In-flight below one BDP means the application, not the network, limits the rate, so samples
  // from here on are flagged app-limited.
  if (priorInFlight < getTargetCongestionWindow(1)) sampler.OnAppLimited();

  // In-flight after the event is the prior value minus the acked and lost bytes; OnPacketSent
  // later replaces it with the transport's own count.
  ByteCount inFlight = priorInFlight;
  for (const AckedPacketInfo& p : acked) inFlight -= p.bytesAcked;
  for (const LostPacketInfo& p : lost) inFlight -= p.bytesLost;
  bytesInFlight = inFlight;

  bool isRoundStart = false;
  bool minRttExpired = false;
  PacketNumber lastAcked = invalidPacketNumber;
  if (!acked.empty()) {
    lastAcked = acked.back().packetNumber;
    // Round counting and recovery state come before sampling; updateRecoveryState may move
    // currentRoundTripEnd when recovery begins.
    isRoundStart = updateRoundTripCounter(lastAcked);
    updateRecoveryState(lastAcked, !lost.empty(), isRoundStart);
  }

  // infBandwidth as the upper bound leaves the ack-height tracker's bandwidth uncapped.
  const congestionEventSample sample = sampler.OnCongestionEvent(eventTime, acked, lost, maxBandwidth.GetBest(),
                                                                 infBandwidth, roundTripCount);
  // Kept across events, so that checkIfFullBandwidthReached can skip rounds that ended
  // app-limited.
  if (sample.lastPacketSendState.isValid) lastSampleIsAppLimited = sample.lastPacketSendState.isAppLimited;

  // The max filter moves only if this event acknowledged new bytes, and an app-limited sample
  // counts only when it beats the current maximum.
  if (totalBytesAckedBefore != sampler.TotalBytesAcked()) {
    if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth.GetBest()) {
      maxBandwidth.Update(sample.sampleMaxBandwidth, roundTripCount);
    }
  }

  // minRttExpired is what later triggers PROBE_RTT.
  if (sample.sampleRtt != infRTT) minRttExpired = maybeUpdateMinRtt(eventTime, sample.sampleRtt);

  const ByteCount bytesLost = sampler.TotalBytesLost() - totalBytesLostBefore;
  // Each event with any loss counts as one loss event, however many packets were lost.
  if (!lost.empty()) {
    ++numLossEventsInRound;
    bytesLostInRound += bytesLost;
  }

  // Gain cycling reads priorInFlight, the in-flight from before this event's acks.
  if (mode == bbrModeProbeBw) updateGainCyclePhase(eventTime, priorInFlight, !lost.empty());

  // Full bandwidth is judged once per round, at its start.
  if (isRoundStart && !isAtFullBandwidth) checkIfFullBandwidthReached(sample.lastPacketSendState);

  // Mode changes run before the rate and windows are recomputed, so the new mode's gains already
  // apply to this event.
  maybeExitStartupOrDrain(eventTime);
  maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

  const ByteCount bytesAcked = sampler.TotalBytesAcked() - totalBytesAckedBefore;
  calculatePacingRate(bytesLost);
  calculateCongestionWindow(bytesAcked, sample.extraAcked);
  calculateRecoveryWindow(bytesAcked, bytesLost);

  // Records just below the last acknowledged packet are kept: an ACK that
  // arrives reordered may still name them.
  if (!acked.empty()) {
    // Example: with 100 as the last acknowledged packet, the bound passed is 98.
    sampler.RemoveObsoletePackets(lastAcked - 2);
  } else if (!lost.empty()) {
    // The bound is one past the last lost number, for example 51 after losing 50.
    sampler.RemoveObsoletePackets(lost.back().packetNumber + 1);
  }

  // Loss counters are cleared only after checkIfFullBandwidthReached has read them for the round
  // that just ended.
  if (isRoundStart) {
    numLossEventsInRound = 0;
    bytesLostInRound = 0;
  }
}

bool bbrSender::updateRoundTripCounter(PacketNumber lastAckedPacket) {
  // A round ends when a packet sent after the previous round's end is acknowledged. Example: with
  // the end at 100, an ack of 101 starts a new round whose end becomes the current lastSentPacket.
  if (currentRoundTripEnd == invalidPacketNumber || lastAckedPacket > currentRoundTripEnd) {
    ++roundTripCount;
    currentRoundTripEnd = lastSentPacket;
    return true;
  }
  return false;
}

void bbrSender::updateRecoveryState(PacketNumber lastAckedPacket, bool hasLosses, bool isRoundStart) {
  // Losses during startup are the buffer overflowing on purpose.
  if (!isAtFullBandwidth) return;
  // Every lossy event pushes the recovery end out to the newest sent packet.
  if (hasLosses) endRecoveryAt = lastSentPacket;
  switch (recoveryState) {
    case bbrRecoveryStateNotInRecovery:
      if (hasLosses) {
        recoveryState = bbrRecoveryStateConservation;
        // A zero recovery window tells calculateRecoveryWindow to initialize it from in-flight on
        // this event.
        recoveryWindow = 0;
        // Conservation lasts at least one full round from now.
        currentRoundTripEnd = lastSentPacket;
      }
      break;
    case bbrRecoveryStateConservation:
      if (isRoundStart) recoveryState = bbrRecoveryStateGrowth;
      // Falling through lets the same event that moves to growth also leave recovery.
      [[fallthrough]];
    case bbrRecoveryStateGrowth:
      // Recovery ends on a loss-free event that acknowledges a packet beyond endRecoveryAt.
      if (!hasLosses && lastAckedPacket > endRecoveryAt) recoveryState = bbrRecoveryStateNotInRecovery;
      break;
  }
}

bool bbrSender::maybeUpdateMinRtt(TimePoint now, Duration sampleMinRtt) {
  // Expiry needs an existing min RTT and minRttExpiry elapsed since it was set. An expired value
  // is replaced by the sample even when the sample is larger.
  const bool expired = minRtt != Duration::zero() && now > minRttTimestamp + minRttExpiry;
  if (expired || sampleMinRtt < minRtt || minRtt == Duration::zero()) {
    minRtt = sampleMinRtt;
    minRttTimestamp = now;
  }
  // The return value reports expiry, not whether the value changed.
  return expired;
}

void bbrSender::updateGainCyclePhase(TimePoint now, ByteCount priorInFlight, bool hasLosses) {
  // By default a phase lasts one min RTT.
  bool shouldAdvance = now - lastCycleStart > getMinRtt();
  // A probing phase lasts until in-flight has actually risen to its target
  // (or loss says it cannot).
  if (pacingGain > 1 && !hasLosses && priorInFlight < getTargetCongestionWindow(pacingGain)) {
    shouldAdvance = false;
  }
  // A draining phase ends as soon as the queue it drains is gone.
  if (pacingGain < 1 && bytesInFlight <= getTargetCongestionWindow(1)) shouldAdvance = true;
  if (shouldAdvance) {
    // Offsets wrap around pacingGainTable, so the cycle repeats.
    cycleCurrentOffset = (cycleCurrentOffset + 1) % gainCycleLength;
    lastCycleStart = now;
    pacingGain = pacingGainTable[cycleCurrentOffset];
  }
}

void bbrSender::checkIfFullBandwidthReached(const sendTimeState& lastPacketSendState) {
  if (lastSampleIsAppLimited) return;
  // Example: with 10,000,000 bits/s at the last round and a startupGrowthTarget of 1.25, the
  // estimate must reach 12,500,000 to count as growth.
  const auto target = static_cast<Bandwidth>(static_cast<double>(bandwidthAtLastRound) * startupGrowthTarget);
  const Bandwidth estimate = maxBandwidth.GetBest();
  if (estimate >= target) {
    bandwidthAtLastRound = estimate;
    roundsWithoutBandwidthGain = 0;
    return;
  }
  ++roundsWithoutBandwidthGain;
  // Full bandwidth is declared after numStartupRtts rounds without growth, or earlier when the
  // round's losses are too heavy.
  if (roundsWithoutBandwidthGain >= numStartupRtts || shouldExitStartupDueToLoss(lastPacketSendState)) {
    isAtFullBandwidth = true;
  }
}

bool bbrSender::shouldExitStartupDueToLoss(const sendTimeState& lastPacketSendState) const {
  // Needs at least defaultStartupFullLossCount lossy events in the round and a valid send state.
  if (numLossEventsInRound < defaultStartupFullLossCount || !lastPacketSendState.isValid) return false;
  const ByteCount inflightAtSend = lastPacketSendState.bytesInFlight;
  // Lost bytes must exceed startupFullLossRate times the in-flight recorded when the latest packet
  // was sent.
  return inflightAtSend > 0 && bytesLostInRound > 0 &&
         bytesLostInRound > static_cast<ByteCount>(static_cast<double>(inflightAtSend) * startupFullLossRate);
}

void bbrSender::maybeExitStartupOrDrain(TimePoint now) {
  // Leaving STARTUP keeps the window gain but switches pacing to drainGain to empty the queue
  // built up during startup.
  if (mode == bbrModeStartup && isAtFullBandwidth) {
    mode = bbrModeDrain;
    pacingGain = drainGain;
    congestionWindowGain = highCwndGain;
    debug.print("Phase: DRAIN");
  }
  // DRAIN ends once in-flight is down to one BDP, which can happen in the same call that entered
  // DRAIN.
  if (mode == bbrModeDrain && bytesInFlight <= getTargetCongestionWindow(1)) enterProbeBandwidthMode(now);
}

void bbrSender::maybeEnterOrExitProbeRtt(TimePoint now, bool isRoundStart, bool minRttExpired) {
  // Expiry is ignored on the event right after a send from idle, and while already in PROBE_RTT.
  if (minRttExpired && !exitingQuiescence && mode != bbrModeProbeRtt) {
    mode = bbrModeProbeRtt;
    pacingGain = 1;
    // Armed once in-flight has come down to the probing window.
    exitProbeRttAt = TimePoint{};
    if (debug.enabled()) {
      debug.print("BandwidthEstimate: {}, CongestionWindowGain: {:.2f}, PacingGain: {:.2f}, PacingRate: {}",
                  formatSpeed(maxBandwidth.GetBest()), congestionWindowGain, pacingGain, formatSpeed(PacingRate()));
      debug.print("Phase: PROBE_RTT");
    }
  }

  if (mode == bbrModeProbeRtt) {
    // Samples taken in PROBE_RTT are marked app-limited, because the window is held at its floor.
    sampler.OnAppLimited();
    if (!isSet(exitProbeRttAt)) {
      // The exit timer is armed once in-flight drops below minCongestionWindow plus
      // probeRttInflightMargin.
      if (bytesInFlight < minCongestionWindow + probeRttInflightMargin) {
        exitProbeRttAt = now + probeRttTime;
        probeRttRoundPassed = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed = true;
      // Leaving needs both probeRttTime elapsed and a round start seen after the timer was armed.
      if (now >= exitProbeRttAt && probeRttRoundPassed) {
        // Resetting the timestamp keeps the min RTT from expiring again at once.
        minRttTimestamp = now;
        if (debug.enabled()) debug.print("MinRTT: {}", formatDuration(minRtt));
        // Back to STARTUP if full bandwidth was never reached, otherwise to PROBE_BW.
        if (!isAtFullBandwidth) {
          enterStartupMode(now);
        } else {
          enterProbeBandwidthMode(now);
        }
      }
    }
  }

  // Quiescence affects only the first event after a send from idle.
  exitingQuiescence = false;
}

// The time argument is unused.
void bbrSender::enterStartupMode(TimePoint) {
  mode = bbrModeStartup;
  pacingGain = highGain;
  congestionWindowGain = highCwndGain;
  debug.print("Phase: STARTUP");
}

void bbrSender::enterProbeBandwidthMode(TimePoint now) {
  mode = bbrModeProbeBw;
  congestionWindowGain = congestionWindowGainConstant;
  // Start at a random phase other than the draining one, so that flows that
  // start together do not probe in lockstep.
  std::uniform_int_distribution<int> draw(0, 9999);
  // Draws from 0 to gainCycleLength - 2 and shifts values of 1 and above up by one, so offset 1 is
  // never chosen. Draws of 0, 1 and gainCycleLength - 2 give offsets 0, 2 and gainCycleLength - 1.
  cycleCurrentOffset = static_cast<std::size_t>(draw(random) % static_cast<int>(gainCycleLength - 1));
  if (cycleCurrentOffset >= 1) ++cycleCurrentOffset;
  lastCycleStart = now;
  pacingGain = pacingGainTable[cycleCurrentOffset];
  debug.print("Phase: PROBE_BW");
}

void bbrSender::calculatePacingRate(ByteCount /*bytesLost*/) {
  const Bandwidth estimate = maxBandwidth.GetBest();
  // Without a bandwidth estimate, the current rate stays.
  if (estimate == 0) return;
  const auto targetRate = static_cast<Bandwidth>(pacingGain * static_cast<double>(estimate));
  // After startup, the rate follows the gain-scaled estimate both up and down.
  if (isAtFullBandwidth) {
    pacingRate = targetRate;
    return;
  }
  const Duration statsMinRtt = rttStats ? rttStats->MinRTT() : Duration::zero();
  // The first startup rate is the initial window over the measured min RTT, when the RTT stats
  // have one.
  if (pacingRate == 0 && statsMinRtt != Duration::zero()) {
    pacingRate = BandwidthFromDelta(initialCongestionWindow, statsMinRtt);
    return;
  }
  // During startup the rate only rises.
  pacingRate = std::max(pacingRate, targetRate);
}

void bbrSender::calculateCongestionWindow(ByteCount bytesAcked, ByteCount /*excessAcked*/) {
  // PROBE_RTT leaves the stored window alone; GetCongestionWindow returns the floor meanwhile.
  if (mode == bbrModeProbeRtt) return;
  ByteCount target = getTargetCongestionWindow(congestionWindowGain);
  if (isAtFullBandwidth) {
    // Allow for acknowledgements that arrive in bunches.
    target += sampler.MaxAckHeight();
    // The window grows by the bytes acknowledged but never past target plus ack height, and it
    // drops at once when the target falls below it.
    congestionWindow = std::min(target, congestionWindow + bytesAcked);
  } else if (congestionWindow < target || sampler.TotalBytesAcked() < initialCongestionWindow) {
    // In startup the window grows by every acknowledged byte while it is below target, or until an
    // initial window's worth has been acknowledged. It never shrinks here.
    congestionWindow += bytesAcked;
  }
  // Clamped last to the configured floor and ceiling.
  congestionWindow = std::clamp(congestionWindow, minCongestionWindow, maxCongestionWindow);
}

void bbrSender::calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
  if (recoveryState == bbrRecoveryStateNotInRecovery) return;
  // On the first event in recovery the window starts at in-flight plus the bytes just
  // acknowledged.
  if (recoveryWindow == 0) {
    recoveryWindow = std::max(bytesInFlight + bytesAcked, minCongestionWindow);
    return;
  }
  // Losses shrink the window; a loss larger than the window leaves one datagram.
  if (recoveryWindow >= bytesLost) {
    recoveryWindow -= bytesLost;
  } else {
    recoveryWindow = maxDatagramSize;
  }
  // Only the growth phase adds acknowledged bytes back; conservation does not grow.
  if (recoveryState == bbrRecoveryStateGrowth) recoveryWindow += bytesAcked;
  // Never below in-flight plus the bytes just acknowledged, nor below the minimum window.
  recoveryWindow = std::max({recoveryWindow, bytesInFlight + bytesAcked, minCongestionWindow});
}

}  // namespace ovry::congestion
