/*
 * Declares the bookkeeping for delivery-rate sampling. Each sent packet gets a snapshot
 * (connectionStateOnSentPacket holding a sendTimeState), kept in a packet-number-indexed queue.
 * The per-ack and per-event results are bandwidthSample and congestionEventSample, and the
 * ack-height tracker is built on a windowed maximum. bandwidthSampler owns the queue and the
 * tracker; the sender reports sends, then ack and loss events, and prunes the queue with
 * RemoveObsoletePackets.
 */
#pragma once
// Turns sent, acknowledged and lost packets into delivery-rate samples, RTT
// samples and an ack-aggregation allowance for the BBR sender. Bandwidths are
// in bits per second.

#include <span>

#include "congestion/congestion_controller.h"
#include "congestion/packet_number_indexed_queue.h"
#include "congestion/windowed_filter.h"

namespace ovry::congestion {

// Passed to the packet-number-indexed queue's constructor by bandwidthSampler.
inline constexpr std::size_t defaultConnectionStateMapQueueSize = 256;
// Marks a congestion event that produced no RTT sample; bbrSender checks for it before updating
// min RTT.
inline constexpr Duration infRTT = Duration::max();

// bytes * 10^9 / ns * 8, in this order.
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta);

// Running totals captured when a packet is sent. isValid is false in every default instance and is
// set true only by OnPacketSent.
struct sendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount bytesInFlight = 0;
};

struct connectionStateOnSentPacket {
  TimePoint sentTime;
  ByteCount size = 0;
  // totalBytesSent as recorded for the packet that was latest acknowledged at send time; it is the
  // start of this packet's send-rate interval.
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  // Left unset when nothing had been acknowledged at send time, and then no rate sample is
  // produced.
  TimePoint lastAckedPacketSentTime;
  TimePoint lastAckedPacketAckTime;
  ovry::congestion::sendTimeState sendTimeState;
};

// Result for one acknowledged packet; bandwidth 0 and rtt 0 when nothing was measured.
struct bandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt{0};
  Bandwidth sendRate = infBandwidth;
  sendTimeState stateAtSend;
};

// Result for one ack/loss event; sampleRtt stays infRTT when no packet gave an RTT.
struct congestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  Duration sampleRtt = infRTT;
  // Send state of the latest packet acknowledged or lost in the event.
  sendTimeState lastPacketSendState;
  ByteCount extraAcked = 0;
};

// One entry in the ack-height window. Update fills round with 0 and passes the round count to the
// filter separately.
struct extraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  Duration timeDelta{0};
  std::uint64_t round = 0;
};

// Ranks events by extraAcked, so the filter keeps the largest excess.
struct ExtraAckedKey {
  ByteCount operator()(const extraAckedEvent& e) const { return e.extraAcked; }
};

// Tracks how far acknowledgements run ahead of the estimated bandwidth within
// an aggregation epoch; the windowed maximum is the extra window BBR grants.
class maxAckHeightTracker {
 public:
  // The filter starts out holding a zero event, so Get returns 0 until an excess is seen.
  explicit maxAckHeightTracker(std::uint64_t windowLength)
      : maxAckHeightFilter(windowLength, extraAckedEvent{}) {}

  ByteCount Get() const { return maxAckHeightFilter.GetBest().extraAcked; }

  ByteCount Update(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, std::uint64_t roundTripCount,
                   TimePoint ackTime, ByteCount bytesAcked);

 private:
  WindowedFilter<extraAckedEvent, ExtraAckedKey> maxAckHeightFilter;
  // Unset until the first Update, and reset to the ack time whenever an epoch restarts.
  TimePoint aggregationEpochStartTime;
  ByteCount aggregationEpochBytes = 0;
  // An epoch continues only while its bytes exceed this multiple of the expected bytes.
  double ackAggregationBandwidthThreshold = 1.0;
};

// Keeps running send, ack and loss totals plus a snapshot per sent packet. OnPacketSent must come
// before the packet appears in OnCongestionEvent.
class bandwidthSampler {
 public:
  explicit bandwidthSampler(std::uint64_t maxAckHeightTrackerWindowLength);

  void OnPacketSent(TimePoint sentTime, PacketNumber packetNumber, ByteCount bytes, ByteCount bytesInFlight,
                    bool isRetransmittable);
  congestionEventSample OnCongestionEvent(TimePoint ackTime, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, Bandwidth maxBandwidth,
                                          Bandwidth estBandwidthUpperBound, std::uint64_t roundTripCount);
  // Marks the sender app-limited until a packet numbered above the current last sent packet is
  // acknowledged.
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSentPacket;
  }
  // Acks or losses that later name removed packets give no sample.
  void RemoveObsoletePackets(PacketNumber leastUnacked) { connectionStateMap.RemoveUpTo(leastUnacked); }

  ByteCount TotalBytesAcked() const { return totalBytesAcked; }
  ByteCount TotalBytesLost() const { return totalBytesLost; }
  ByteCount TotalBytesSent() const { return totalBytesSent; }
  ByteCount MaxAckHeight() const { return maxAckHeightTracker.Get(); }
  bool IsAppLimited() const { return isAppLimited; }
  std::size_t TrackedPackets() const { return connectionStateMap.NumberOfPresentEntries(); }
  std::size_t QueueCapacity() const { return connectionStateMap.Capacity(); }

 private:
  bandwidthSample onPacketAcknowledged(TimePoint ackTime, PacketNumber packetNumber);
  ByteCount onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, std::uint64_t roundTripCount);

  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  // totalBytesSent as recorded for the most recently acknowledged packet; copied into each new
  // record.
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  TimePoint lastAckedPacketSentTime;
  TimePoint lastAckedPacketAckTime;
  // Last packet number seen by OnPacketSent, retransmittable or not.
  PacketNumber lastSentPacket = invalidPacketNumber;
  bool isAppLimited = false;
  // An acknowledgement of any packet numbered above this ends the app-limited phase.
  PacketNumber endOfAppLimitedPhase = invalidPacketNumber;
  packetNumberIndexedQueue<connectionStateOnSentPacket> connectionStateMap;
  ovry::congestion::maxAckHeightTracker maxAckHeightTracker;
  // totalBytesAcked as of the previous ack event; the difference is the event's newly acknowledged
  // bytes.
  ByteCount totalBytesAckedAfterLastAckEvent = 0;
};

}  // namespace ovry::congestion
