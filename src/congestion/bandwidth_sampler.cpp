/*
 * Implements delivery-rate sampling. Each retransmittable send stores a snapshot of the running
 * byte totals and of the last acknowledgement, keyed by packet number. An acknowledgement later
 * compares that snapshot with the current totals to get a send rate and an ack rate, and the
 * smaller of the two becomes the sample. OnCongestionEvent folds the losses and acknowledgements
 * of one event into a single congestionEventSample, then onAckEventEnd feeds the newly
 * acknowledged bytes to maxAckHeightTracker. A packet needs OnPacketSent before its ack or loss is
 * reported, or it yields nothing.
 */
#include "congestion/bandwidth_sampler.h"

#include <algorithm>

namespace ovry::congestion {

namespace {
constexpr std::int64_t nanosPerSecond = 1'000'000'000;
}

Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  // A zero or negative interval yields infBandwidth, so a minimum taken with it is left to the
  // other operand.
  if (delta <= Duration::zero()) return infBandwidth;
  // Multiplying before dividing, in 128 bits, keeps short intervals precise. Example: 1500 bytes
  // over 1 ms (1,000,000 ns) gives 1500 * 10^9 / 10^6 = 1,500,000 bytes per second, which is then
  // multiplied by BytesPerSecond.
  const unsigned __int128 perSecond =
      static_cast<unsigned __int128>(bytes) * nanosPerSecond / static_cast<std::uint64_t>(delta.count());
  return static_cast<Bandwidth>(perSecond * BytesPerSecond);
}

// An epoch starts whenever acknowledgements fall behind the estimate. While the epoch's bytes stay
// above what the estimate would deliver in the elapsed time, the surplus is stored in the windowed
// filter against roundTripCount and returned.
ByteCount maxAckHeightTracker::Update(Bandwidth bandwidthEstimate, bool /*isNewMaxBandwidth*/,
                                      std::uint64_t roundTripCount, TimePoint ackTime, ByteCount bytesAcked) {
  // The first call finds no epoch start and falls through to open one, returning 0.
  if (isSet(aggregationEpochStartTime)) {
    const Duration delta = ackTime - aggregationEpochStartTime;
    // Product first, in 128 bits: bandwidth times a long epoch overflows 64.
    const auto expected = static_cast<ByteCount>(static_cast<unsigned __int128>(bandwidthEstimate) *
                                                 static_cast<std::uint64_t>(std::max<std::int64_t>(delta.count(), 0)) /
                                                 BytesPerSecond / nanosPerSecond);
    // The test uses the epoch's bytes from before this acknowledgement. Example with
    // BytesPerSecond 8: 80,000,000 bits/s over 2 ms expects 80e6 * 2e6 / 8 / 1e9 = 20,000 bytes.
    // An epoch holding 30,000 passes, 5,000 more make 35,000, and the extra is 15,000.
    if (aggregationEpochBytes >
        static_cast<ByteCount>(ackAggregationBandwidthThreshold * static_cast<double>(expected))) {
      aggregationEpochBytes += bytesAcked;
      const ByteCount extra = aggregationEpochBytes - expected;
      maxAckHeightFilter.Update(extraAckedEvent{extra, aggregationEpochBytes, delta, 0}, roundTripCount);
      return extra;
    }
  }
  // Acknowledgements are not ahead of the estimate: a new epoch starts here.
  aggregationEpochBytes = bytesAcked;
  aggregationEpochStartTime = ackTime;
  return 0;
}

// The queue size goes to connectionStateMap and the window length to the tracker's windowed
// filter, unchanged.
bandwidthSampler::bandwidthSampler(std::uint64_t maxAckHeightTrackerWindowLength)
    : connectionStateMap(defaultConnectionStateMapQueueSize), maxAckHeightTracker(maxAckHeightTrackerWindowLength) {}

void bandwidthSampler::OnPacketSent(TimePoint sentTime, PacketNumber packetNumber, ByteCount bytes,
                                    ByteCount bytesInFlight, bool isRetransmittable) {
  // lastSentPacket takes every packet, so OnAppLimited can mark the end of the app-limited phase
  // at a non-retransmittable one.
  lastSentPacket = packetNumber;
  // Non-retransmittable packets add to no total and get no record, so their acks and losses yield
  // no sample.
  if (!isRetransmittable) return;
  totalBytesSent += bytes;
  connectionStateOnSentPacket* record = connectionStateMap.Emplace(packetNumber);
  // When Emplace gives no slot, the packet is still counted in totalBytesSent but can never yield
  // a sample.
  if (record == nullptr) return;
  record->sentTime = sentTime;
  record->size = bytes;
  // These fields snapshot the last acknowledgement as it stood at send time; onPacketAcknowledged
  // measures both rates from this point.
  record->totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket;
  record->lastAckedPacketSentTime = lastAckedPacketSentTime;
  record->lastAckedPacketAckTime = lastAckedPacketAckTime;
  // bytesInFlight includes this packet itself; shouldExitStartupDueToLoss compares a round's
  // losses against it.
  record->sendTimeState = {true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost, bytesInFlight + bytes};
}

congestionEventSample bandwidthSampler::OnCongestionEvent(TimePoint ackTime, std::span<const AckedPacketInfo> acked,
                                                          std::span<const LostPacketInfo> lost,
                                                          Bandwidth maxBandwidth, Bandwidth estBandwidthUpperBound,
                                                          std::uint64_t roundTripCount) {
  congestionEventSample eventSample;

  // Losses are added first, so TotalBytesLost is current even on the early return. Only the last
  // lost packet that still has a record supplies a send state.
  sendTimeState lastLostPacketSendState;
  for (const LostPacketInfo& p : lost) {
    totalBytesLost += p.bytesLost;
    if (const connectionStateOnSentPacket* record = connectionStateMap.GetEntry(p.packetNumber)) {
      lastLostPacketSendState = record->sendTimeState;
    }
  }

  // With no acknowledgement, the sample keeps bandwidth 0, infRTT and extraAcked 0, and the
  // ack-height tracker is not touched.
  if (acked.empty()) {
    eventSample.lastPacketSendState = lastLostPacketSendState;
    return eventSample;
  }

  sendTimeState lastAckedPacketSendState;
  for (const AckedPacketInfo& p : acked) {
    const bandwidthSample sample = onPacketAcknowledged(ackTime, p.packetNumber);
    // Packets without a record or without a rate sample add nothing here, although
    // onPacketAcknowledged has already counted their bytes.
    if (!sample.stateAtSend.isValid) continue;
    lastAckedPacketSendState = sample.stateAtSend;
    // An rtt of zero means no RTT was measured, so it must not pull the minimum down.
    if (sample.rtt != Duration::zero()) eventSample.sampleRtt = std::min(eventSample.sampleRtt, sample.rtt);
    if (sample.bandwidth > eventSample.sampleMaxBandwidth) {
      eventSample.sampleMaxBandwidth = sample.bandwidth;
      // The app-limited flag comes from the packet that gave the highest bandwidth, so the caller
      // can judge whether that maximum counts.
      eventSample.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
    }
  }

  if (!lastLostPacketSendState.isValid) {
    eventSample.lastPacketSendState = lastAckedPacketSendState;
  } else if (!lastAckedPacketSendState.isValid) {
    eventSample.lastPacketSendState = lastLostPacketSendState;
  } else {
    // The state of whichever packet was sent later.
    eventSample.lastPacketSendState = lost.back().packetNumber > acked.back().packetNumber
                                          ? lastLostPacketSendState
                                          : lastAckedPacketSendState;
  }

  // The tracker gets the larger of the current maximum and this event's sample, capped at
  // estBandwidthUpperBound; bbrSender passes infBandwidth, so there the cap never applies.
  const bool isNewMaxBandwidth = eventSample.sampleMaxBandwidth > maxBandwidth;
  const Bandwidth bandwidth =
      std::min(estBandwidthUpperBound, std::max(maxBandwidth, eventSample.sampleMaxBandwidth));
  eventSample.extraAcked = onAckEventEnd(bandwidth, isNewMaxBandwidth, roundTripCount);
  return eventSample;
}

ByteCount bandwidthSampler::onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth,
                                          std::uint64_t roundTripCount) {
  // All packets acknowledged in one event count as one ack of their combined size. An event that
  // acknowledged nothing new leaves the epoch as it is.
  const ByteCount newlyAckedBytes = totalBytesAcked - totalBytesAckedAfterLastAckEvent;
  if (newlyAckedBytes == 0) return 0;
  totalBytesAckedAfterLastAckEvent = totalBytesAcked;
  // lastAckedPacketAckTime is the ack time that onPacketAcknowledged has just set for this event.
  return maxAckHeightTracker.Update(bandwidthEstimate, isNewMaxBandwidth, roundTripCount, lastAckedPacketAckTime,
                                    newlyAckedBytes);
}

bandwidthSample bandwidthSampler::onPacketAcknowledged(TimePoint ackTime, PacketNumber packetNumber) {
  bandwidthSample sample;
  const connectionStateOnSentPacket* record = connectionStateMap.GetEntry(packetNumber);
  // Unknown or already removed packet numbers return a default sample whose stateAtSend is not
  // valid.
  if (record == nullptr) return sample;

  // Totals and last-ack markers move even when no rate sample results, so later packets measure
  // from this acknowledgement.
  totalBytesAcked += record->size;
  totalBytesSentAtLastAckedPacket = record->sendTimeState.totalBytesSent;
  lastAckedPacketSentTime = record->sentTime;
  lastAckedPacketAckTime = ackTime;

  // The app-limited phase ends once a packet numbered above the recorded end is acknowledged, or
  // at once when no end was recorded.
  if (isAppLimited && (endOfAppLimitedPhase == invalidPacketNumber || endOfAppLimitedPhase < packetNumber)) {
    isAppLimited = false;
  }

  // Nothing had been acknowledged when this packet left, so there is no
  // earlier point to measure a rate against.
  if (!isSet(record->lastAckedPacketSentTime)) return sample;

  // sendRate is the bytes sent between the previous acked packet's send and this packet's send,
  // over that time. Example: 100,000 bytes in 10 ms is 10,000,000 bytes per second before the
  // BytesPerSecond factor. A send no later than that point leaves it infinite, so ackRate alone
  // decides.
  Bandwidth sendRate = infBandwidth;
  if (record->sentTime > record->lastAckedPacketSentTime) {
    sendRate = BandwidthFromDelta(record->sendTimeState.totalBytesSent - record->totalBytesSentAtLastAckedPacket,
                                  record->sentTime - record->lastAckedPacketSentTime);
  }

  // An ack no later than the reference ack gives no interval to divide by, so no sample is
  // produced.
  if (ackTime <= record->lastAckedPacketAckTime) return sample;
  // ackRate is the bytes acknowledged since this packet left, over the time since the ack that was
  // latest when it was sent.
  const Bandwidth ackRate = BandwidthFromDelta(totalBytesAcked - record->sendTimeState.totalBytesAcked,
                                               ackTime - record->lastAckedPacketAckTime);

  // Taking the smaller rate keeps a burst of sends or a bunch of acks from inflating the estimate.
  sample.bandwidth = std::min(sendRate, ackRate);
  sample.rtt = ackTime - record->sentTime;
  sample.sendRate = sendRate;
  sample.stateAtSend = record->sendTimeState;
  return sample;
}

}  // namespace ovry::congestion
