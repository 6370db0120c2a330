// Small vocabulary shared by the QUIC modules: transport error codes,
// packet-number spaces, packet types and the monotonic clock.
// Everything here is plain data so any module can include it cheaply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "congestion/congestion_controller.h"

namespace ovry::quic {

// Transport error codes carried in CONNECTION_CLOSE (type 0x1c).
enum class TransportError : uint64_t {
  NoError = 0x00,
  InternalError = 0x01,
  ConnectionRefused = 0x02,
  FlowControlError = 0x03,
  StreamLimitError = 0x04,
  StreamStateError = 0x05,
  FinalSizeError = 0x06,
  FrameEncodingError = 0x07,
  TransportParameterError = 0x08,
  ConnectionIdLimitError = 0x09,
  ProtocolViolation = 0x0a,
  InvalidToken = 0x0b,
  ApplicationError = 0x0c,
  CryptoBufferExceeded = 0x0d,
  KeyUpdateError = 0x0e,
  AeadLimitReached = 0x0f,
  NoViablePath = 0x10,
  CryptoErrorBase = 0x100,  // + TLS alert
};

const char* transportErrorName(TransportError e);

// Packet-number spaces; used as array indices.
enum class PnSpace : uint8_t { Initial = 0, Handshake = 1, AppData = 2 };
inline constexpr size_t kPnSpaceCount = 3;
inline constexpr size_t index(PnSpace s) { return static_cast<size_t>(s); }

// Which protection level a packet was (or will be) sent with.
enum class PacketType : uint8_t { Initial, ZeroRtt, Handshake, OneRtt };

inline constexpr PnSpace pnSpaceOf(PacketType t) {
  switch (t) {
    case PacketType::Initial: return PnSpace::Initial;
    case PacketType::Handshake: return PnSpace::Handshake;
    default: return PnSpace::AppData;
  }
}

// The same time types as the congestion controllers: nanoseconds on the
// steady clock, with TimePoint{} meaning "unset". Tests pass any values.
using Duration = congestion::Duration;
using TimePoint = congestion::TimePoint;
inline TimePoint steadyNow() { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

// Largest value a QUIC varint (and so any offset or stream id) may hold.
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Stream ids: the low bit says who opened the stream (0 = client), the
// next bit whether it is unidirectional.
inline constexpr bool isClientStream(uint64_t id) { return (id & 0x01) == 0; }
inline constexpr bool isBidiStream(uint64_t id) { return (id & 0x02) == 0; }
inline constexpr uint64_t streamIndex(uint64_t id) { return id >> 2; }
inline constexpr uint64_t makeStreamId(uint64_t index, bool bidi, bool clientOpened) {
  return (index << 2) | (bidi ? 0 : 0x02) | (clientOpened ? 0 : 0x01);
}

}  // namespace ovry::quic
