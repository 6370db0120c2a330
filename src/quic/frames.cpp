/*
 * Decodes and encodes QUIC frames. parseFrame reads one frame from the front of a packet payload
 * into the Frame variant and returns the bytes it consumed, or 0 with err filled; FrameReader
 * repeats this across a payload. The Writer visitor and frameSize must list the same fields in the
 * same order, because writeFrame checks the size before writing. The header, fitting and ACK
 * helpers let a packet builder size STREAM, CRYPTO, DATAGRAM and ACK frames to the room left in a
 * packet. Further functions say which frames each packet type may carry, and classify and name
 * frame types and error codes.
 */
#include "quic/frames.h"

#include <algorithm>

#include "quic/wire.h"

namespace ovry::quic {

namespace {

// Turns a FrameType into the integer value that is compared with and written as the type varint.
constexpr uint64_t ft(FrameType t) { return static_cast<uint64_t>(t); }

// Bundles the reader, the caller's error slot and the frame type already read, so fail() can
// record which frame failed.
struct Parser {
  ByteReader r;
  FrameError& err;
  uint64_t type;

  // Returns 0 because parseFrame uses 0 bytes consumed as its failure signal.
  size_t fail(TransportError code, const char* why) {
    err = {code, type, why};
    return 0;
  }
  size_t truncated() { return fail(TransportError::FrameEncodingError, "frame truncated"); }
};

// Fixed-size fields are read whole or the read fails; there is no length prefix.
template <size_t N>
bool readArray(ByteReader& r, std::array<uint8_t, N>& a) {
  return r.copy(a.data(), N);
}

// Checks every range without storing the ranges themselves. It keeps their raw bytes for
// AckRangeIterator, and returns 1 on success or 0 after filling the error. Example: largest 100
// with firstRange 10 gives smallest 90; then gap 3 and len 5 give largest 90 - 3 - 2 = 85 and
// smallest 80.
size_t parseAck(Parser& p, std::span<const uint8_t> in, AckFrame& a, bool ecn) {
  ByteReader& r = p.r;
  if (!r.varint(a.largestAcked) || !r.varint(a.ackDelay) || !r.varint(a.rangeCount) || !r.varint(a.firstRange))
    return p.truncated();
  // firstRange larger than largestAcked would wrap the unsigned subtraction below.
  if (a.firstRange > a.largestAcked) return p.fail(TransportError::FrameEncodingError, "ACK range below zero");
  uint64_t smallest = a.largestAcked - a.firstRange;
  size_t rangesStart = r.position();
  for (uint64_t i = 0; i < a.rangeCount; ++i) {
    uint64_t gap, len;
    if (!r.varint(gap) || !r.varint(len)) return p.truncated();
    // The next range's largest is smallest - gap - 2; it must not go below 0.
    if (smallest < gap + 2) return p.fail(TransportError::FrameEncodingError, "ACK gap below zero");
    uint64_t largest = smallest - gap - 2;
    // A length above largest would make the range's smallest packet number negative.
    if (len > largest) return p.fail(TransportError::FrameEncodingError, "ACK range below zero");
    smallest = largest - len;
  }
  // rangeBytes holds only the gap/length pairs, as a span into in, so the frame must not outlive
  // the input buffer.
  a.rangeBytes = in.subspan(rangesStart, r.position() - rangesStart);
  a.smallestAcked = smallest;
  a.hasEcn = ecn;
  // Cleared so a plain ACK never carries counts left over in the object.
  a.ecn = {};
  // The ECN counts follow the ranges only in the ACK_ECN type.
  if (ecn && (!r.varint(a.ecn.ect0) || !r.varint(a.ecn.ect1) || !r.varint(a.ecn.ce))) return p.truncated();
  return 1;
}

}  // namespace

// Decodes the next gap/length pair from bytes_ and moves cur_ down to that range. The varint reads
// are not checked. The arithmetic matches the checks in parseAck: smallest >= gap + 2 and len <=
// largest.
AckRangeIterator& AckRangeIterator::operator++() {
  if (done_) return *this;
  // more_ counts the pairs left. At zero, the next step marks the end instead of reading.
  if (more_ == 0) {
    done_ = true;
    return *this;
  }
  ByteReader r(bytes_);
  uint64_t gap = 0, len = 0;
  r.varint(gap);
  r.varint(len);
  bytes_ = bytes_.subspan(r.position());
  --more_;
  // Example: from smallest 90 with gap 3 and len 5, the new range is [80, 85].
  uint64_t largest = cur_.smallest - gap - 2;
  cur_ = {largest - len, largest};
  return *this;
}

size_t parseFrame(std::span<const uint8_t> in, Frame& out, FrameError& err) {
  Parser p{ByteReader(in), err, 0};
  ByteReader& r = p.r;
  // An empty or cut-off type varint fails before any frame-specific parsing.
  if (!r.varint(p.type)) return p.truncated();
  const uint64_t type = p.type;

  // Consecutive zero bytes merge into one PaddingFrame whose length includes the type byte.
  // Example: payload 00 00 00 01 gives a length of 3 and leaves the 01 for the next frame.
  if (type == ft(FrameType::Padding)) {
    size_t n = 1;
    while (n < in.size() && in[n] == 0) ++n;
    out = PaddingFrame{n};
    return n;
  }
  // Stream types share a base value. The low bits flag an offset field, a length field and FIN, so
  // each flag decides whether a field is present.
  if (isStreamType(type)) {
    StreamFrame f;
    f.fin = (type & kStreamFlagFin) != 0;
    f.hasLength = (type & kStreamFlagLen) != 0;
    if (!r.varint(f.streamId)) return p.truncated();
    if ((type & kStreamFlagOff) && !r.varint(f.offset)) return p.truncated();
    uint64_t len;
    if (f.hasLength) {
      if (!r.varint(len)) return p.truncated();
      if (len > r.remaining()) return p.truncated();
    } else {
      len = r.remaining();
    }
    // The offset is a varint below 2^62 and len is at most the bytes left, so the sum cannot
    // overflow 64 bits before this check.
    if (f.offset + len > kMaxVarint) return p.fail(TransportError::FrameEncodingError, "STREAM beyond 2^62");
    r.bytes(static_cast<size_t>(len), f.data);
    out = f;
    // The position counts from the start of in, so it includes the type bytes.
    return r.position();
  }

  switch (static_cast<FrameType>(type)) {
    case FrameType::Ping:
      out = PingFrame{};
      break;
    case FrameType::Ack:
    case FrameType::AckEcn: {
      AckFrame a;
      // parseAck has already filled err, so 0 is passed straight on.
      if (!parseAck(p, in, a, type == ft(FrameType::AckEcn))) return 0;
      out = a;
      break;
    }
    case FrameType::ResetStream: {
      ResetStreamFrame f;
      if (!r.varint(f.streamId) || !r.varint(f.errorCode) || !r.varint(f.finalSize)) return p.truncated();
      out = f;
      break;
    }
    case FrameType::StopSending: {
      StopSendingFrame f;
      if (!r.varint(f.streamId) || !r.varint(f.errorCode)) return p.truncated();
      out = f;
      break;
    }
    case FrameType::Crypto: {
      CryptoFrame f;
      uint64_t len;
      if (!r.varint(f.offset) || !r.varint(len)) return p.truncated();
      if (len > r.remaining()) return p.truncated();
      // Same end-offset bound as STREAM: the last byte must stay below 2^62.
      if (f.offset + len > kMaxVarint) return p.fail(TransportError::FrameEncodingError, "CRYPTO beyond 2^62");
      r.bytes(static_cast<size_t>(len), f.data);
      out = f;
      break;
    }
    case FrameType::NewToken: {
      NewTokenFrame f;
      uint64_t len;
      if (!r.varint(len)) return p.truncated();
      // A zero-length token is rejected as malformed rather than treated as truncated.
      if (len == 0) return p.fail(TransportError::FrameEncodingError, "empty NEW_TOKEN");
      if (len > r.remaining()) return p.truncated();
      r.bytes(static_cast<size_t>(len), f.token);
      out = f;
      break;
    }
    case FrameType::MaxData: {
      MaxDataFrame f;
      if (!r.varint(f.maximum)) return p.truncated();
      out = f;
      break;
    }
    case FrameType::MaxStreamData: {
      MaxStreamDataFrame f;
      if (!r.varint(f.streamId) || !r.varint(f.maximum)) return p.truncated();
      out = f;
      break;
    }
    case FrameType::MaxStreamsBidi:
    case FrameType::MaxStreamsUni: {
      MaxStreamsFrame f;
      f.bidi = type == ft(FrameType::MaxStreamsBidi);
      if (!r.varint(f.maximum)) return p.truncated();
      // The 2^60 cap is enforced here, so OutgoingStreamLimit can accept the value.
      if (f.maximum > kMaxStreamsLimit) return p.fail(TransportError::FrameEncodingError, "MAX_STREAMS above 2^60");
      out = f;
      break;
    }
    case FrameType::DataBlocked: {
      DataBlockedFrame f;
      if (!r.varint(f.limit)) return p.truncated();
      out = f;
      break;
    }
    case FrameType::StreamDataBlocked: {
      StreamDataBlockedFrame f;
      if (!r.varint(f.streamId) || !r.varint(f.limit)) return p.truncated();
      out = f;
      break;
    }
    case FrameType::StreamsBlockedBidi:
    case FrameType::StreamsBlockedUni: {
      StreamsBlockedFrame f;
      f.bidi = type == ft(FrameType::StreamsBlockedBidi);
      if (!r.varint(f.limit)) return p.truncated();
      if (f.limit > kMaxStreamsLimit) return p.fail(TransportError::FrameEncodingError, "STREAMS_BLOCKED above 2^60");
      out = f;
      break;
    }
    case FrameType::NewConnectionId: {
      NewConnectionIdFrame f;
      uint8_t len;
      // The connection ID length is a single byte, not a varint.
      if (!r.varint(f.sequence) || !r.varint(f.retirePriorTo) || !r.u8(len)) return p.truncated();
      // Valid lengths are 1 through kMaxConnectionIdLen; an empty ID fails here.
      if (len < 1 || len > kMaxConnectionIdLen)
        return p.fail(TransportError::FrameEncodingError, "NEW_CONNECTION_ID length");
      // retire_prior_to may equal the sequence but not exceed it.
      if (f.retirePriorTo > f.sequence)
        return p.fail(TransportError::FrameEncodingError, "retire_prior_to above sequence");
      // The connection ID is followed by the fixed-size stateless reset token.
      if (!r.bytes(len, f.connectionId) || !readArray(r, f.resetToken)) return p.truncated();
      out = f;
      break;
    }
    case FrameType::RetireConnectionId: {
      RetireConnectionIdFrame f;
      if (!r.varint(f.sequence)) return p.truncated();
      out = f;
      break;
    }
    case FrameType::PathChallenge: {
      PathChallengeFrame f;
      if (!readArray(r, f.data)) return p.truncated();
      out = f;
      break;
    }
    case FrameType::PathResponse: {
      PathResponseFrame f;
      if (!readArray(r, f.data)) return p.truncated();
      out = f;
      break;
    }
    case FrameType::ConnectionClose:
    case FrameType::ConnectionCloseApp: {
      ConnectionCloseFrame f;
      f.application = type == ft(FrameType::ConnectionCloseApp);
      uint64_t len;
      if (!r.varint(f.errorCode)) return p.truncated();
      // Only the transport variant carries the type of the frame that caused the close.
      if (!f.application && !r.varint(f.frameType)) return p.truncated();
      if (!r.varint(len)) return p.truncated();
      if (len > r.remaining()) return p.truncated();
      r.bytes(static_cast<size_t>(len), f.reason);
      out = f;
      break;
    }
    case FrameType::HandshakeDone:
      out = HandshakeDoneFrame{};
      break;
    case FrameType::Datagram:
    case FrameType::DatagramLen: {
      DatagramFrame f;
      f.hasLength = type == ft(FrameType::DatagramLen);
      if (f.hasLength) {
        uint64_t len;
        if (!r.varint(len)) return p.truncated();
        if (len > r.remaining()) return p.truncated();
        r.bytes(static_cast<size_t>(len), f.data);
      } else {
        // Without a length field, the datagram takes the rest of the payload.
        f.data = r.rest();
      }
      out = f;
      break;
    }
    default:
      // Any type not listed fails, which also stops FrameReader.
      return p.fail(TransportError::FrameEncodingError, "unknown frame type");
  }
  return r.position();
}

// Returns false at the end of the input or after an error. On failure in_ is emptied, so later
// calls stop at once and err_ keeps the error.
bool FrameReader::next(Frame& out) {
  if (failed() || in_.empty()) return false;
  size_t n = parseFrame(in_, out, err_);
  if (n == 0) {
    in_ = {};
    return false;
  }
  in_ = in_.subspan(n);
  return true;
}

// Rebuilds the wire type from a decoded frame; frameSize and Writer rely on it matching the fields
// they write.
uint64_t frameTypeOf(const Frame& f) {
  struct V {
    uint64_t operator()(const PaddingFrame&) const { return ft(FrameType::Padding); }
    uint64_t operator()(const PingFrame&) const { return ft(FrameType::Ping); }
    uint64_t operator()(const AckFrame& a) const { return ft(a.hasEcn ? FrameType::AckEcn : FrameType::Ack); }
    uint64_t operator()(const ResetStreamFrame&) const { return ft(FrameType::ResetStream); }
    uint64_t operator()(const StopSendingFrame&) const { return ft(FrameType::StopSending); }
    uint64_t operator()(const CryptoFrame&) const { return ft(FrameType::Crypto); }
    uint64_t operator()(const NewTokenFrame&) const { return ft(FrameType::NewToken); }
    uint64_t operator()(const StreamFrame& s) const {
      // The offset flag is set only for a nonzero offset. A frame parsed with an explicit zero
      // offset therefore re-encodes without the offset field.
      return ft(FrameType::Stream) | (s.offset ? kStreamFlagOff : 0) | (s.hasLength ? kStreamFlagLen : 0) |
             (s.fin ? kStreamFlagFin : 0);
    }
    uint64_t operator()(const MaxDataFrame&) const { return ft(FrameType::MaxData); }
    uint64_t operator()(const MaxStreamDataFrame&) const { return ft(FrameType::MaxStreamData); }
    uint64_t operator()(const MaxStreamsFrame& m) const {
      return ft(m.bidi ? FrameType::MaxStreamsBidi : FrameType::MaxStreamsUni);
    }
    uint64_t operator()(const DataBlockedFrame&) const { return ft(FrameType::DataBlocked); }
    uint64_t operator()(const StreamDataBlockedFrame&) const { return ft(FrameType::StreamDataBlocked); }
    uint64_t operator()(const StreamsBlockedFrame& s) const {
      return ft(s.bidi ? FrameType::StreamsBlockedBidi : FrameType::StreamsBlockedUni);
    }
    uint64_t operator()(const NewConnectionIdFrame&) const { return ft(FrameType::NewConnectionId); }
    uint64_t operator()(const RetireConnectionIdFrame&) const { return ft(FrameType::RetireConnectionId); }
    uint64_t operator()(const PathChallengeFrame&) const { return ft(FrameType::PathChallenge); }
    uint64_t operator()(const PathResponseFrame&) const { return ft(FrameType::PathResponse); }
    uint64_t operator()(const ConnectionCloseFrame& c) const {
      return ft(c.application ? FrameType::ConnectionCloseApp : FrameType::ConnectionClose);
    }
    uint64_t operator()(const HandshakeDoneFrame&) const { return ft(FrameType::HandshakeDone); }
    uint64_t operator()(const DatagramFrame& d) const {
      return ft(d.hasLength ? FrameType::DatagramLen : FrameType::Datagram);
    }
  };
  return std::visit(V{}, f);
}

// Variants of the same frame, such as bidi/uni or with/without length, share one name. Stream
// types are tested first because they span a range of values.
const char* frameTypeName(uint64_t type) {
  if (isStreamType(type)) return "STREAM";
  switch (static_cast<FrameType>(type)) {
    case FrameType::Padding: return "PADDING";
    case FrameType::Ping: return "PING";
    case FrameType::Ack:
    case FrameType::AckEcn: return "ACK";
    case FrameType::ResetStream: return "RESET_STREAM";
    case FrameType::StopSending: return "STOP_SENDING";
    case FrameType::Crypto: return "CRYPTO";
    case FrameType::NewToken: return "NEW_TOKEN";
    case FrameType::MaxData: return "MAX_DATA";
    case FrameType::MaxStreamData: return "MAX_STREAM_DATA";
    case FrameType::MaxStreamsBidi:
    case FrameType::MaxStreamsUni: return "MAX_STREAMS";
    case FrameType::DataBlocked: return "DATA_BLOCKED";
    case FrameType::StreamDataBlocked: return "STREAM_DATA_BLOCKED";
    case FrameType::StreamsBlockedBidi:
    case FrameType::StreamsBlockedUni: return "STREAMS_BLOCKED";
    case FrameType::NewConnectionId: return "NEW_CONNECTION_ID";
    case FrameType::RetireConnectionId: return "RETIRE_CONNECTION_ID";
    case FrameType::PathChallenge: return "PATH_CHALLENGE";
    case FrameType::PathResponse: return "PATH_RESPONSE";
    case FrameType::ConnectionClose:
    case FrameType::ConnectionCloseApp: return "CONNECTION_CLOSE";
    case FrameType::HandshakeDone: return "HANDSHAKE_DONE";
    case FrameType::Datagram:
    case FrameType::DatagramLen: return "DATAGRAM";
    default: return "UNKNOWN";
  }
}

namespace {

// Writes one frame; ByteWriter turns every overflow into !ok().
struct Writer {
  ByteWriter& w;

  // Padding is the zero type, so a run of zero bytes reproduces the length counted by parseFrame,
  // type byte included.
  void operator()(const PaddingFrame& f) const {
    for (size_t i = 0; i < f.length; ++i) w.u8(0);
  }
  void operator()(const PingFrame&) const { w.varint(ft(FrameType::Ping)); }
  void operator()(const AckFrame& a) const {
    w.varint(ft(a.hasEcn ? FrameType::AckEcn : FrameType::Ack));
    w.varint(a.largestAcked);
    w.varint(a.ackDelay);
    w.varint(a.rangeCount);
    w.varint(a.firstRange);
    // The pairs are copied verbatim, so rangeCount must match the number of pairs in rangeBytes.
    w.bytes(a.rangeBytes);
    if (a.hasEcn) {
      w.varint(a.ecn.ect0);
      w.varint(a.ecn.ect1);
      w.varint(a.ecn.ce);
    }
  }
  void operator()(const ResetStreamFrame& f) const {
    w.varint(ft(FrameType::ResetStream));
    w.varint(f.streamId);
    w.varint(f.errorCode);
    w.varint(f.finalSize);
  }
  void operator()(const StopSendingFrame& f) const {
    w.varint(ft(FrameType::StopSending));
    w.varint(f.streamId);
    w.varint(f.errorCode);
  }
  void operator()(const CryptoFrame& f) const {
    w.varint(ft(FrameType::Crypto));
    w.varint(f.offset);
    w.varint(f.data.size());
    w.bytes(f.data);
  }
  void operator()(const NewTokenFrame& f) const {
    w.varint(ft(FrameType::NewToken));
    w.varint(f.token.size());
    w.bytes(f.token);
  }
  void operator()(const StreamFrame& f) const {
    // The type comes from frameTypeOf, so its flag bits agree with the optional fields written
    // next.
    w.varint(frameTypeOf(Frame{f}));
    w.varint(f.streamId);
    if (f.offset) w.varint(f.offset);
    if (f.hasLength) w.varint(f.data.size());
    w.bytes(f.data);
  }
  void operator()(const MaxDataFrame& f) const {
    w.varint(ft(FrameType::MaxData));
    w.varint(f.maximum);
  }
  void operator()(const MaxStreamDataFrame& f) const {
    w.varint(ft(FrameType::MaxStreamData));
    w.varint(f.streamId);
    w.varint(f.maximum);
  }
  void operator()(const MaxStreamsFrame& f) const {
    w.varint(ft(f.bidi ? FrameType::MaxStreamsBidi : FrameType::MaxStreamsUni));
    w.varint(f.maximum);
  }
  void operator()(const DataBlockedFrame& f) const {
    w.varint(ft(FrameType::DataBlocked));
    w.varint(f.limit);
  }
  void operator()(const StreamDataBlockedFrame& f) const {
    w.varint(ft(FrameType::StreamDataBlocked));
    w.varint(f.streamId);
    w.varint(f.limit);
  }
  void operator()(const StreamsBlockedFrame& f) const {
    w.varint(ft(f.bidi ? FrameType::StreamsBlockedBidi : FrameType::StreamsBlockedUni));
    w.varint(f.limit);
  }
  void operator()(const NewConnectionIdFrame& f) const {
    w.varint(ft(FrameType::NewConnectionId));
    w.varint(f.sequence);
    w.varint(f.retirePriorTo);
    w.u8(static_cast<uint8_t>(f.connectionId.size()));
    w.bytes(f.connectionId);
    w.bytes(f.resetToken);
  }
  void operator()(const RetireConnectionIdFrame& f) const {
    w.varint(ft(FrameType::RetireConnectionId));
    w.varint(f.sequence);
  }
  void operator()(const PathChallengeFrame& f) const {
    w.varint(ft(FrameType::PathChallenge));
    w.bytes(f.data);
  }
  void operator()(const PathResponseFrame& f) const {
    w.varint(ft(FrameType::PathResponse));
    w.bytes(f.data);
  }
  void operator()(const ConnectionCloseFrame& f) const {
    w.varint(ft(f.application ? FrameType::ConnectionCloseApp : FrameType::ConnectionClose));
    w.varint(f.errorCode);
    // The application close has no frame-type field; frameSize skips it the same way.
    if (!f.application) w.varint(f.frameType);
    w.varint(f.reason.size());
    w.bytes(f.reason);
  }
  void operator()(const HandshakeDoneFrame&) const { w.varint(ft(FrameType::HandshakeDone)); }
  void operator()(const DatagramFrame& f) const {
    w.varint(ft(f.hasLength ? FrameType::DatagramLen : FrameType::Datagram));
    if (f.hasLength) w.varint(f.data.size());
    w.bytes(f.data);
  }
};

// Counts bytes instead of writing them.
size_t vlen(uint64_t v) { return varintLen(v); }

}  // namespace

// Mirrors Writer field by field; writeFrame trusts this total to reject a buffer that is too
// small. The leading 1 in most cases is the single-byte type varint.
size_t frameSize(const Frame& f) {
  struct S {
    size_t operator()(const PaddingFrame& p) const { return p.length; }
    size_t operator()(const PingFrame&) const { return 1; }
    size_t operator()(const AckFrame& a) const {
      size_t n = 1 + vlen(a.largestAcked) + vlen(a.ackDelay) + vlen(a.rangeCount) + vlen(a.firstRange) +
                 a.rangeBytes.size();
      if (a.hasEcn) n += vlen(a.ecn.ect0) + vlen(a.ecn.ect1) + vlen(a.ecn.ce);
      return n;
    }
    size_t operator()(const ResetStreamFrame& f) const {
      return 1 + vlen(f.streamId) + vlen(f.errorCode) + vlen(f.finalSize);
    }
    size_t operator()(const StopSendingFrame& f) const { return 1 + vlen(f.streamId) + vlen(f.errorCode); }
    size_t operator()(const CryptoFrame& f) const { return cryptoFrameHeaderSize(f.offset, f.data.size()) + f.data.size(); }
    size_t operator()(const NewTokenFrame& f) const { return 1 + vlen(f.token.size()) + f.token.size(); }
    size_t operator()(const StreamFrame& f) const {
      return streamFrameHeaderSize(f.streamId, f.offset, f.data.size(), f.hasLength) + f.data.size();
    }
    size_t operator()(const MaxDataFrame& f) const { return 1 + vlen(f.maximum); }
    size_t operator()(const MaxStreamDataFrame& f) const { return 1 + vlen(f.streamId) + vlen(f.maximum); }
    size_t operator()(const MaxStreamsFrame& f) const { return 1 + vlen(f.maximum); }
    size_t operator()(const DataBlockedFrame& f) const { return 1 + vlen(f.limit); }
    size_t operator()(const StreamDataBlockedFrame& f) const { return 1 + vlen(f.streamId) + vlen(f.limit); }
    size_t operator()(const StreamsBlockedFrame& f) const { return 1 + vlen(f.limit); }
    size_t operator()(const NewConnectionIdFrame& f) const {
      // The extra 1 is the connection ID length byte, and the token adds a fixed
      // kStatelessResetTokenLen bytes.
      return 1 + vlen(f.sequence) + vlen(f.retirePriorTo) + 1 + f.connectionId.size() + kStatelessResetTokenLen;
    }
    size_t operator()(const RetireConnectionIdFrame& f) const { return 1 + vlen(f.sequence); }
    // One type byte plus the 8 bytes of path data.
    size_t operator()(const PathChallengeFrame&) const { return 9; }
    size_t operator()(const PathResponseFrame&) const { return 9; }
    size_t operator()(const ConnectionCloseFrame& f) const {
      return 1 + vlen(f.errorCode) + (f.application ? 0 : vlen(f.frameType)) + vlen(f.reason.size()) +
             f.reason.size();
    }
    size_t operator()(const HandshakeDoneFrame&) const { return 1; }
    size_t operator()(const DatagramFrame& f) const {
      return datagramFrameHeaderSize(f.data.size(), f.hasLength) + f.data.size();
    }
  };
  return std::visit(S{}, f);
}

size_t writeFrame(const Frame& f, std::span<uint8_t> out) {
  // Checking first means a frame that does not fit writes nothing and returns 0.
  if (frameSize(f) > out.size()) return 0;
  ByteWriter w(out);
  std::visit(Writer{w}, f);
  return w.ok() ? w.written() : 0;
}

// Encodes ranges given largest first. The first range is required, and as many of the later ranges
// are added as fit in out. Example: ranges [90,100] then [80,85] give firstRange 10, gap 90 - 85 -
// 2 = 3 and len 5. It returns 0 on empty input or when even the first range does not fit.
// rangesWritten reports how many ranges went in.
size_t writeAckFrame(std::span<uint8_t> out, std::span<const AckRange> descending, uint64_t ackDelayEncoded,
                     const EcnCounts* ecn, size_t* rangesWritten) {
  if (rangesWritten) *rangesWritten = 0;
  if (descending.empty()) return 0;
  const AckRange& first = descending[0];
  // ecn being non-null selects ACK_ECN and adds the three counts to the fixed part.
  size_t ecnLen = ecn ? vlen(ecn->ect0) + vlen(ecn->ect1) + vlen(ecn->ce) : 0;
  // Fixed part with a one-byte range count; the count grows past 63 only
  // with many ranges, which we account for below.
  size_t base = 1 + vlen(first.largest) + vlen(ackDelayEncoded) + vlen(first.largest - first.smallest) + ecnLen;
  // The +1 is the range count, which is one byte while it is below 64.
  if (base + 1 > out.size()) return 0;
  // Find how many additional ranges fit.
  size_t n = 0;
  size_t rangesLen = 0;
  for (size_t i = 1; i < descending.size(); ++i) {
    // Ranges must be in descending order with a gap of at least one missing packet, or these
    // subtractions wrap.
    uint64_t gap = descending[i - 1].smallest - descending[i].largest - 2;
    uint64_t len = descending[i].largest - descending[i].smallest;
    size_t add = vlen(gap) + vlen(len);
    // vlen(n + 1) charges the count field at its new size. Example: the 64th extra range makes the
    // count take 2 bytes instead of 1.
    if (base + vlen(n + 1) + rangesLen + add > out.size()) break;
    rangesLen += add;
    ++n;
  }
  ByteWriter w(out);
  w.varint(ft(ecn ? FrameType::AckEcn : FrameType::Ack));
  w.varint(first.largest);
  w.varint(ackDelayEncoded);
  w.varint(n);
  w.varint(first.largest - first.smallest);
  // Writes exactly the n pairs that were measured above, in the same order.
  for (size_t i = 1; i <= n; ++i) {
    w.varint(descending[i - 1].smallest - descending[i].largest - 2);
    w.varint(descending[i].largest - descending[i].smallest);
  }
  if (ecn) {
    w.varint(ecn->ect0);
    w.varint(ecn->ect1);
    w.varint(ecn->ce);
  }
  if (!w.ok()) return 0;
  // The first range plus the n extra ones.
  if (rangesWritten) *rangesWritten = n + 1;
  return w.written();
}

// The offset field is omitted for offset 0, matching the flag logic in frameTypeOf and
// writeStreamFrameHeader.
size_t streamFrameHeaderSize(uint64_t streamId, uint64_t offset, uint64_t dataLen, bool withLength) {
  return 1 + vlen(streamId) + (offset ? vlen(offset) : 0) + (withLength ? vlen(dataLen) : 0);
}

// Writes only the header; the caller appends dataLen bytes of data. Returns 0 if out is too small.
size_t writeStreamFrameHeader(std::span<uint8_t> out, uint64_t streamId, uint64_t offset, uint64_t dataLen, bool fin,
                              bool withLength) {
  ByteWriter w(out);
  w.varint(ft(FrameType::Stream) | (offset ? kStreamFlagOff : 0) | (withLength ? kStreamFlagLen : 0) |
           (fin ? kStreamFlagFin : 0));
  w.varint(streamId);
  if (offset) w.varint(offset);
  if (withLength) w.varint(dataLen);
  return w.ok() ? w.written() : 0;
}

namespace {
// Largest n with fixed + len(n) + n <= space, where len(n) is the size of
// the length field (0 without one).
uint64_t fitting(size_t fixed, size_t space, bool withLength) {
  // With no room left past the fixed part, no data fits.
  if (fixed >= space) return 0;
  uint64_t room = space - fixed;
  if (!withLength) return room;
  uint64_t best = 0;
  // Tries each varint size for the length field and keeps the best data length. Example: with room
  // 66, 1 byte gives min(65, 63) = 63, 2 bytes give 64, 4 give 62 and 8 give 58, so 64 is
  // returned.
  for (uint64_t lenBytes : {1u, 2u, 4u, 8u}) {
    // If the field alone fills the room, no data byte fits, and larger fields cannot help.
    if (room <= lenBytes) break;
    // The largest values encodable in 1, 2, 4 and 8 varint bytes.
    uint64_t cap = lenBytes == 1 ? 63 : lenBytes == 2 ? 16383 : lenBytes == 4 ? 1073741823 : kMaxVarint;
    uint64_t n = std::min(room - lenBytes, cap);
    best = std::max(best, n);
  }
  return best;
}
}  // namespace

// The fixed part is streamFrameHeaderSize without the length field, which fitting() sizes itself.
uint64_t streamDataFitting(uint64_t streamId, uint64_t offset, size_t space, bool withLength) {
  size_t fixed = 1 + vlen(streamId) + (offset ? vlen(offset) : 0);
  return fitting(fixed, space, withLength);
}

size_t cryptoFrameHeaderSize(uint64_t offset, uint64_t dataLen) { return 1 + vlen(offset) + vlen(dataLen); }

size_t writeCryptoFrameHeader(std::span<uint8_t> out, uint64_t offset, uint64_t dataLen) {
  ByteWriter w(out);
  w.varint(ft(FrameType::Crypto));
  w.varint(offset);
  w.varint(dataLen);
  return w.ok() ? w.written() : 0;
}

// CRYPTO frames always carry a length, so the length field is always sized.
uint64_t cryptoDataFitting(uint64_t offset, size_t space) { return fitting(1 + vlen(offset), space, true); }

// One type byte, plus the length field only when it is present.
size_t datagramFrameHeaderSize(uint64_t dataLen, bool withLength) { return 1 + (withLength ? vlen(dataLen) : 0); }

size_t writeDatagramFrameHeader(std::span<uint8_t> out, uint64_t dataLen, bool withLength) {
  ByteWriter w(out);
  w.varint(ft(withLength ? FrameType::DatagramLen : FrameType::Datagram));
  if (withLength) w.varint(dataLen);
  return w.ok() ? w.written() : 0;
}

// Decides per packet type whether a frame type may appear, following the RFC 9000 frame tables.
bool frameAllowedIn(uint64_t type, PacketType pt) {
  const bool initialOrHandshake = pt == PacketType::Initial || pt == PacketType::Handshake;
  // STREAM frames are allowed only in 0-RTT and 1-RTT packets.
  if (isStreamType(type)) return !initialOrHandshake;
  switch (static_cast<FrameType>(type)) {
    case FrameType::Padding:
    case FrameType::Ping:
    case FrameType::ConnectionClose:
      return true;
    case FrameType::Ack:
    case FrameType::AckEcn:
    case FrameType::Crypto:
      // ACK and CRYPTO are allowed in every packet type except 0-RTT.
      return pt != PacketType::ZeroRtt;
    case FrameType::NewToken:
    case FrameType::PathResponse:
    case FrameType::HandshakeDone:
      // NEW_TOKEN, PATH_RESPONSE and HANDSHAKE_DONE are allowed only in 1-RTT.
      return pt == PacketType::OneRtt;
    case FrameType::ResetStream:
    case FrameType::StopSending:
    case FrameType::MaxData:
    case FrameType::MaxStreamData:
    case FrameType::MaxStreamsBidi:
    case FrameType::MaxStreamsUni:
    case FrameType::DataBlocked:
    case FrameType::StreamDataBlocked:
    case FrameType::StreamsBlockedBidi:
    case FrameType::StreamsBlockedUni:
    case FrameType::NewConnectionId:
    case FrameType::RetireConnectionId:
    case FrameType::PathChallenge:
    case FrameType::ConnectionCloseApp:
    case FrameType::Datagram:
    case FrameType::DatagramLen:
      // These types are allowed in 0-RTT and 1-RTT but not in Initial or Handshake, including the
      // application form of CONNECTION_CLOSE.
      return !initialOrHandshake;
    default:
      // Unknown types are allowed nowhere.
      return false;
  }
}

// Only PADDING, ACK and CONNECTION_CLOSE are excluded, so any other type, including unknown ones,
// counts as ack-eliciting.
bool isAckEliciting(uint64_t type) {
  return type != ft(FrameType::Padding) && type != ft(FrameType::Ack) && type != ft(FrameType::AckEcn) &&
         type != ft(FrameType::ConnectionClose) && type != ft(FrameType::ConnectionCloseApp);
}

// Unlike isAckEliciting, PADDING counts here, so a packet carrying only padding still counts
// toward bytes in flight.
bool countsInFlight(uint64_t type) {
  return type != ft(FrameType::Ack) && type != ft(FrameType::AckEcn) && type != ft(FrameType::ConnectionClose) &&
         type != ft(FrameType::ConnectionCloseApp);
}

const char* transportErrorName(TransportError e) {
  uint64_t v = static_cast<uint64_t>(e);
  // The whole block from 0x100 to 0x1ff is one name, checked before the switch.
  if (v >= 0x100 && v <= 0x1ff) return "CRYPTO_ERROR";
  switch (e) {
    case TransportError::NoError: return "NO_ERROR";
    case TransportError::InternalError: return "INTERNAL_ERROR";
    case TransportError::ConnectionRefused: return "CONNECTION_REFUSED";
    case TransportError::FlowControlError: return "FLOW_CONTROL_ERROR";
    case TransportError::StreamLimitError: return "STREAM_LIMIT_ERROR";
    case TransportError::StreamStateError: return "STREAM_STATE_ERROR";
    case TransportError::FinalSizeError: return "FINAL_SIZE_ERROR";
    case TransportError::FrameEncodingError: return "FRAME_ENCODING_ERROR";
    case TransportError::TransportParameterError: return "TRANSPORT_PARAMETER_ERROR";
    case TransportError::ConnectionIdLimitError: return "CONNECTION_ID_LIMIT_ERROR";
    case TransportError::ProtocolViolation: return "PROTOCOL_VIOLATION";
    case TransportError::InvalidToken: return "INVALID_TOKEN";
    case TransportError::ApplicationError: return "APPLICATION_ERROR";
    case TransportError::CryptoBufferExceeded: return "CRYPTO_BUFFER_EXCEEDED";
    case TransportError::KeyUpdateError: return "KEY_UPDATE_ERROR";
    case TransportError::AeadLimitReached: return "AEAD_LIMIT_REACHED";
    case TransportError::NoViablePath: return "NO_VIABLE_PATH";
    default: return "UNKNOWN_ERROR";
  }
}

}  // namespace ovry::quic
