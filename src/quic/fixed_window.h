/*
 * A congestion controller with a constant window that allows sending whenever the bytes in flight
 * are below that window. It ignores every sent, acked, lost and RTT event and never paces: pacing
 * budget is always available and no send delay is reported. The window is fixed at construction
 * and defaults to 1024 × 1024 = 1048576 bytes.
 */
#pragma once
// A fixed-window congestion controller: the transport's stand-in until a
// real controller is installed, and a simple one for tests. No pacing.

#include "congestion/congestion_controller.h"

namespace ovry::quic {

class FixedWindowController final : public congestion::CongestionController {
 public:
  explicit FixedWindowController(congestion::ByteCount window = 1024 * 1024) : window_(window) {}

  void SetRTTStatsProvider(const congestion::RTTStatsProvider*) override {}
  void OnPacketSent(congestion::TimePoint, congestion::ByteCount, congestion::PacketNumber, congestion::ByteCount,
                    bool) override {}
  // The test is strict: with exactly 1048576 bytes in flight under the default window, sending is
  // blocked.
  bool CanSend(congestion::ByteCount bytesInFlight) const override { return bytesInFlight < window_; }
  bool HasPacingBudget(congestion::TimePoint) const override { return true; }
  // Always returns a default TimePoint.
  congestion::TimePoint TimeUntilSend(congestion::ByteCount) const override { return {}; }
  congestion::ByteCount GetCongestionWindow() const override { return window_; }
  void OnPacketAcked(congestion::PacketNumber, congestion::ByteCount, congestion::ByteCount,
                     congestion::TimePoint) override {}
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(congestion::PacketNumber, congestion::ByteCount, congestion::ByteCount) override {}
  void OnCongestionEventEx(congestion::ByteCount, congestion::TimePoint, std::span<const congestion::AckedPacketInfo>,
                           std::span<const congestion::LostPacketInfo>) override {}
  void SetMaxDatagramSize(congestion::ByteCount) override {}

 private:
  // Set only by the constructor; no event handler changes it.
  congestion::ByteCount window_;
};

}  // namespace ovry::quic
