/*
 * Gives BrutalSender its window and pacing from a fixed target rate divided by the recent
 * acknowledgement rate. OnCongestionEventEx counts acks and losses into five one-second slots, and
 * updateAckRate turns the slots that are still recent into ackRate. Both the pacer's callback and
 * GetCongestionWindow read ackRate when called.
 */
#include "congestion/brutal_sender.h"

#include <algorithm>

namespace ovry::congestion {

BrutalSender::BrutalSender(std::int64_t targetBps)
    : bps(targetBps),
      pacer([this] { return static_cast<ByteCount>(static_cast<double>(bps) / ackRate); }),
      debug("BrutalSender", "HYSTERIA_BRUTAL_DEBUG") {}

std::unique_ptr<BrutalSender> NewBrutalSender(std::int64_t bps) { return std::make_unique<BrutalSender>(bps); }

TimePoint BrutalSender::TimeUntilSend(ByteCount) const { return pacer.TimeUntilSend(); }

// At least one full datagram of budget is required.
bool BrutalSender::HasPacingBudget(TimePoint now) const { return pacer.Budget(now) >= maxDatagramSize; }

bool BrutalSender::CanSend(ByteCount bytesInFlight) const { return bytesInFlight <= GetCongestionWindow(); }

ByteCount BrutalSender::GetCongestionWindow() const {
  const Duration rtt = smoothedRtt();
  // Without a provider, or before the first RTT sample, a fixed 10240 bytes is used.
  if (rtt <= Duration::zero()) return brutalWindowWithoutRtt;
  const double seconds = std::chrono::duration<double>(rtt).count();
  // Example: 1,000,000 B/s, 50 ms, multiplier 2 and ackRate 0.8 give 1e6 * 0.05 * 2 / 0.8 =
  // 125,000 bytes.
  const auto cwnd =
      static_cast<ByteCount>(static_cast<double>(bps) * seconds * congestionWindowMultiplier / ackRate);
  return std::max(cwnd, maxDatagramSize);
}

void BrutalSender::OnPacketSent(TimePoint sentTime, ByteCount, PacketNumber, ByteCount bytes, bool) {
  pacer.SentPacket(sentTime, bytes);
}

void BrutalSender::OnCongestionEventEx(ByteCount, TimePoint eventTime, std::span<const AckedPacketInfo> acked,
                                       std::span<const LostPacketInfo> lost) {
  // Whole seconds of the transport's clock: only differences and the slot
  // index matter, so any fixed epoch serves.
  const std::int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(eventTime.time_since_epoch()).count();
  // Adding the count before the second modulo keeps the index in [0, 5) for negative seconds: t =
  // -3 gives (-3 + 5) % 5 = 2.
  const auto index = static_cast<std::size_t>(((t % std::int64_t{pktInfoSlotCount}) + std::int64_t{pktInfoSlotCount}) %
                                               std::int64_t{pktInfoSlotCount});
  pktInfo& slot = pktInfoSlots[index];
  // A slot with a different timestamp holds an old second, so it is overwritten rather than added
  // to.
  if (slot.Timestamp == t) {
    slot.AckCount += acked.size();
    slot.LossCount += lost.size();
  } else {
    slot.Timestamp = t;
    slot.AckCount = acked.size();
    slot.LossCount = lost.size();
  }
  updateAckRate(t);
}

void BrutalSender::updateAckRate(std::int64_t t) {
  // Slots stamped from t-5 through t are counted.
  const std::int64_t minTimestamp = t - static_cast<std::int64_t>(pktInfoSlotCount);
  std::uint64_t ackCount = 0;
  std::uint64_t lossCount = 0;
  for (const pktInfo& info : pktInfoSlots) {
    if (info.Timestamp < minTimestamp) continue;
    ackCount += info.AckCount;
    lossCount += info.LossCount;
  }
  const std::uint64_t total = ackCount + lossCount;
  // Lines are printed at most once per two seconds; the timestamp advances only when a line is
  // printed.
  const bool mayPrint = debug.enabled() && t - lastAckPrintTimestamp >= debugPrintInterval;
  const auto rttMs = std::chrono::duration_cast<std::chrono::milliseconds>(smoothedRtt()).count();
  // Below 50 acks plus losses, the rate stays 1 and nothing is boosted.
  if (total < minSampleCount) {
    ackRate = 1;
    if (mayPrint) {
      lastAckPrintTimestamp = t;
      debug.print("Not enough samples (total={}, ack={}, loss={}, rtt={})", total, ackCount, lossCount, rttMs);
    }
    return;
  }
  const double rate = static_cast<double>(ackCount) / static_cast<double>(total);
  // The clamp caps the boost at 1 / 0.8 = 1.25.
  if (rate < minAckRate) {
    ackRate = minAckRate;
    if (mayPrint) {
      lastAckPrintTimestamp = t;
      debug.print("ACK rate too low: {:.2f}, clamped to {:.2f} (total={}, ack={}, loss={}, rtt={})", rate, minAckRate,
                  total, ackCount, lossCount, rttMs);
    }
    return;
  }
  ackRate = rate;
  if (mayPrint) {
    lastAckPrintTimestamp = t;
    debug.print("ACK rate: {:.2f} (total={}, ack={}, loss={}, rtt={})", rate, total, ackCount, lossCount, rttMs);
  }
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  maxDatagramSize = size;
  // The pacer also needs the size for its burst floor and TimeUntilSend.
  pacer.SetMaxDatagramSize(size);
  debug.print("SetMaxDatagramSize: {}", size);
}

}  // namespace ovry::congestion
