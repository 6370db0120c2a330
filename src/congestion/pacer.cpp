#include "congestion/pacer.h"

#include <algorithm>
#include <utility>

namespace ovry::congestion {

namespace {
constexpr std::int64_t nanosPerSecond = 1'000'000'000;
constexpr ByteCount budgetOverflow = (ByteCount{1} << 62) - 1;
}  // namespace

Pacer::Pacer(BandwidthFunc bandwidthFunc)
    : budgetAtLastSent(maxBurstPackets * initialMaxDatagramSize),
      maxDatagramSize(initialMaxDatagramSize),
      getBandwidth(std::move(bandwidthFunc)) {}

ByteCount Pacer::maxBurstSize() const {
  const std::int64_t delayNanos = maxBurstPacingDelayMultiplier * Duration(minPacingDelay).count();
  // Wide product: a fast link times 4 ms stays far below the 64-bit range, but
  // the width costs nothing and keeps a huge estimate from wrapping.
  const __int128 burst = static_cast<__int128>(getBandwidth()) * delayNanos / nanosPerSecond;
  const ByteCount floor = maxBurstPackets * maxDatagramSize;
  return burst > floor ? static_cast<ByteCount>(std::min<__int128>(burst, budgetOverflow)) : floor;
}

ByteCount Pacer::Budget(TimePoint now) const {
  if (!isSet(lastSentTime)) return maxBurstSize();
  // Computed without wrapping; any result outside the positive 64-bit range
  // (including a clock that went backwards far enough) means "plenty".
  const __int128 elapsed = (now - lastSentTime).count();
  __int128 budget = budgetAtLastSent + static_cast<__int128>(getBandwidth()) * elapsed / nanosPerSecond;
  if (budget < 0 || budget > budgetOverflow) budget = budgetOverflow;
  return std::min(static_cast<ByteCount>(budget), maxBurstSize());
}

void Pacer::SentPacket(TimePoint sendTime, ByteCount size) {
  const ByteCount budget = Budget(sendTime);
  budgetAtLastSent = budget < size ? 0 : budget - size;
  lastSentTime = sendTime;
}

TimePoint Pacer::TimeUntilSend() const {
  if (budgetAtLastSent >= maxDatagramSize) return TimePoint{};
  const __int128 missing = maxDatagramSize - budgetAtLastSent;
  // A zero rate would divide by zero; the controllers never report one.
  const __int128 bw = std::max<ByteCount>(getBandwidth(), 1);
  const auto waitNanos = static_cast<std::int64_t>((missing * nanosPerSecond + bw - 1) / bw);
  return lastSentTime + std::max<Duration>(Duration(waitNanos), minPacingDelay);
}

}  // namespace ovry::congestion
