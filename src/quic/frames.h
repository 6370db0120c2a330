// Codec for the QUIC v1 frames (RFC 9000 §19) and DATAGRAM (RFC 9221).
// Parsed frames point into the packet payload (no copies), so they are only
// valid while that buffer is; writers fill a caller buffer and report sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "quic/types.h"

namespace ovry::quic {

// Wire frame types. STREAM occupies 0x08..0x0f (flag bits OFF/LEN/FIN).
enum class FrameType : uint64_t {
  Padding = 0x00,
  Ping = 0x01,
  Ack = 0x02,
  AckEcn = 0x03,
  ResetStream = 0x04,
  StopSending = 0x05,
  Crypto = 0x06,
  NewToken = 0x07,
  Stream = 0x08,
  MaxData = 0x10,
  MaxStreamData = 0x11,
  MaxStreamsBidi = 0x12,
  MaxStreamsUni = 0x13,
  DataBlocked = 0x14,
  StreamDataBlocked = 0x15,
  StreamsBlockedBidi = 0x16,
  StreamsBlockedUni = 0x17,
  NewConnectionId = 0x18,
  RetireConnectionId = 0x19,
  PathChallenge = 0x1a,
  PathResponse = 0x1b,
  ConnectionClose = 0x1c,
  ConnectionCloseApp = 0x1d,
  HandshakeDone = 0x1e,
  Datagram = 0x30,
  DatagramLen = 0x31,
};

inline constexpr uint64_t kStreamFlagFin = 0x01;
inline constexpr uint64_t kStreamFlagLen = 0x02;
inline constexpr uint64_t kStreamFlagOff = 0x04;
inline constexpr size_t kMaxConnectionIdLen = 20;
inline constexpr size_t kStatelessResetTokenLen = 16;
inline constexpr uint64_t kMaxStreamsLimit = uint64_t{1} << 60;

// A run of PADDING bytes is reported as one frame.
struct PaddingFrame {
  size_t length = 1;
};
struct PingFrame {};

// One acknowledged range, both ends inclusive.
struct AckRange {
  uint64_t smallest = 0;
  uint64_t largest = 0;
};

struct EcnCounts {
  uint64_t ect0 = 0;
  uint64_t ect1 = 0;
  uint64_t ce = 0;
};

// Walks the ranges of a parsed ACK frame from the largest down. The range
// bytes were validated while parsing, so iteration cannot fail.
class AckRangeIterator {
 public:
  AckRangeIterator() = default;
  AckRangeIterator(AckRange first, uint64_t more, std::span<const uint8_t> bytes)
      : cur_(first), more_(more), bytes_(bytes), done_(false) {}
  const AckRange& operator*() const { return cur_; }
  const AckRange* operator->() const { return &cur_; }
  AckRangeIterator& operator++();
  bool operator==(const AckRangeIterator& o) const { return done_ == o.done_ && (done_ || more_ == o.more_); }

 private:
  AckRange cur_{};
  uint64_t more_ = 0;
  std::span<const uint8_t> bytes_;
  bool done_ = true;
};

struct AckFrame {
  uint64_t largestAcked = 0;
  uint64_t ackDelay = 0;  // as encoded; multiply by 2^ack_delay_exponent µs
  uint64_t firstRange = 0;
  uint64_t rangeCount = 0;  // additional ranges after the first
  std::span<const uint8_t> rangeBytes;  // the Gap/Length pairs, validated
  bool hasEcn = false;
  EcnCounts ecn;
  uint64_t smallestAcked = 0;  // filled by the parser

  struct Ranges {
    AckRangeIterator b, e;
    AckRangeIterator begin() const { return b; }
    AckRangeIterator end() const { return e; }
  };
  // Ranges in descending order.
  Ranges ranges() const {
    return {AckRangeIterator({largestAcked - firstRange, largestAcked}, rangeCount, rangeBytes), {}};
  }
};

struct ResetStreamFrame {
  uint64_t streamId = 0;
  uint64_t errorCode = 0;
  uint64_t finalSize = 0;
};
struct StopSendingFrame {
  uint64_t streamId = 0;
  uint64_t errorCode = 0;
};
struct CryptoFrame {
  uint64_t offset = 0;
  std::span<const uint8_t> data;
};
struct NewTokenFrame {
  std::span<const uint8_t> token;
};
struct StreamFrame {
  uint64_t streamId = 0;
  uint64_t offset = 0;
  std::span<const uint8_t> data;
  bool fin = false;
  // Writing only: without a length the data runs to the end of the packet.
  bool hasLength = true;
};
struct MaxDataFrame {
  uint64_t maximum = 0;
};
struct MaxStreamDataFrame {
  uint64_t streamId = 0;
  uint64_t maximum = 0;
};
struct MaxStreamsFrame {
  bool bidi = true;
  uint64_t maximum = 0;
};
struct DataBlockedFrame {
  uint64_t limit = 0;
};
struct StreamDataBlockedFrame {
  uint64_t streamId = 0;
  uint64_t limit = 0;
};
struct StreamsBlockedFrame {
  bool bidi = true;
  uint64_t limit = 0;
};
struct NewConnectionIdFrame {
  uint64_t sequence = 0;
  uint64_t retirePriorTo = 0;
  std::span<const uint8_t> connectionId;  // 1..20 bytes
  std::array<uint8_t, kStatelessResetTokenLen> resetToken{};
};
struct RetireConnectionIdFrame {
  uint64_t sequence = 0;
};
struct PathChallengeFrame {
  std::array<uint8_t, 8> data{};
};
struct PathResponseFrame {
  std::array<uint8_t, 8> data{};
};
struct ConnectionCloseFrame {
  bool application = false;  // type 0x1d
  uint64_t errorCode = 0;
  uint64_t frameType = 0;  // transport close only
  std::span<const uint8_t> reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame {
  std::span<const uint8_t> data;
  bool hasLength = true;  // writing: 0x31 with length, else 0x30 to the end
};

using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame,
                           CryptoFrame, NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame,
                           MaxStreamsFrame, DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame,
                           NewConnectionIdFrame, RetireConnectionIdFrame, PathChallengeFrame,
                           PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame, DatagramFrame>;

// Why a frame could not be parsed; `code` goes into CONNECTION_CLOSE.
struct FrameError {
  TransportError code = TransportError::NoError;
  uint64_t frameType = 0;
  const char* reason = "";
};

// Parses the frame at the start of `in`. Returns the bytes consumed (> 0),
// or 0 with `err` set. Never reads outside `in`.
size_t parseFrame(std::span<const uint8_t> in, Frame& out, FrameError& err);

// Iterates the frames of a decrypted payload:
//   FrameReader r(payload); Frame f; while (r.next(f)) {...} if (r.failed()) ...
class FrameReader {
 public:
  explicit FrameReader(std::span<const uint8_t> payload) : in_(payload) {}
  bool next(Frame& out);
  bool failed() const { return err_.code != TransportError::NoError; }
  const FrameError& error() const { return err_; }

 private:
  std::span<const uint8_t> in_;
  FrameError err_;
};

// The wire type of a frame (for STREAM the flag bits as they would be written).
uint64_t frameTypeOf(const Frame& f);
const char* frameTypeName(uint64_t type);

// Exact encoded size of a frame.
size_t frameSize(const Frame& f);
// Writes `f` into `out`; returns bytes written, or 0 if it does not fit
// (nothing useful is written then).
size_t writeFrame(const Frame& f, std::span<uint8_t> out);

// ACK frame from ranges in descending order (as kept by AckTracker). Writes
// as many ranges as fit, dropping the lowest; returns 0 if not even the first
// range fits. `ecn` may be null.
size_t writeAckFrame(std::span<uint8_t> out, std::span<const AckRange> descending, uint64_t ackDelayEncoded,
                     const EcnCounts* ecn, size_t* rangesWritten = nullptr);

// Headers for frames whose payload the caller copies in right after, so
// stream data goes straight from the send buffer into the packet.
size_t streamFrameHeaderSize(uint64_t streamId, uint64_t offset, uint64_t dataLen, bool withLength);
size_t writeStreamFrameHeader(std::span<uint8_t> out, uint64_t streamId, uint64_t offset, uint64_t dataLen,
                              bool fin, bool withLength);
// Largest data length whose STREAM frame (header + data) fits in `space`;
// 0 when not even one byte fits (a FIN-only frame needs
// streamFrameHeaderSize(id, off, 0, withLength)).
uint64_t streamDataFitting(uint64_t streamId, uint64_t offset, size_t space, bool withLength);

size_t cryptoFrameHeaderSize(uint64_t offset, uint64_t dataLen);
size_t writeCryptoFrameHeader(std::span<uint8_t> out, uint64_t offset, uint64_t dataLen);
uint64_t cryptoDataFitting(uint64_t offset, size_t space);

size_t datagramFrameHeaderSize(uint64_t dataLen, bool withLength);
size_t writeDatagramFrameHeader(std::span<uint8_t> out, uint64_t dataLen, bool withLength);

// Frame rules (RFC 9000 Table 3, RFC 9221 §4).
bool frameAllowedIn(uint64_t frameType, PacketType packetType);
// Everything but ACK, PADDING and CONNECTION_CLOSE elicits an acknowledgement.
bool isAckEliciting(uint64_t frameType);
// Packets with anything but ACK / CONNECTION_CLOSE count toward bytes in flight.
bool countsInFlight(uint64_t frameType);
inline bool isStreamType(uint64_t t) { return t >= 0x08 && t <= 0x0f; }

}  // namespace ovry::quic
