// Flow control for one connection or stream in each direction (RFC 9000 §4):
// the credit the peer granted us, the window we grant the peer with its
// automatic MAX_DATA / MAX_STREAM_DATA updates, and the stream-count limits.
#pragma once

#include <cstdint>

#include "quic/types.h"

namespace ovry::quic {

inline constexpr uint64_t kDefaultStreamReceiveWindow = 8 * 1024 * 1024;
inline constexpr uint64_t kDefaultConnReceiveWindow = 20 * 1024 * 1024;
// Stream counts cannot exceed 2^60 (the largest stream id is 2^62-1).
inline constexpr uint64_t kMaxStreamsLimitValue = uint64_t{1} << 60;

// What we may send: MAX_DATA / MAX_STREAM_DATA from the peer against the
// bytes (connection) or highest offset (stream) we have sent.
class SendCredit {
 public:
  explicit SendCredit(uint64_t initialLimit = 0) : limit_(initialLimit) {}

  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_; }
  uint64_t available() const { return limit_ - used_; }

  // A larger limit from the peer; smaller or equal ones are ignored (they
  // can arrive reordered). Returns true when the limit grew.
  bool raise(uint64_t newLimit);
  // New bytes went out; must not exceed available().
  void consume(uint64_t n);

  // True once per limit when we are blocked by it: send DATA_BLOCKED /
  // STREAM_DATA_BLOCKED carrying limit(). A lost one is re-announced only if
  // still blocked at that limit (onBlockedLost).
  bool takeBlocked();
  void onBlockedLost(uint64_t lostLimit);

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  uint64_t blockedReportedAt_ = UINT64_MAX;
};

// What we accept: received data is checked against the advertised limit
// and, once the application has consumed half the window, a larger limit
// is due.
class ReceiveWindow {
 public:
  explicit ReceiveWindow(uint64_t window = kDefaultStreamReceiveWindow) : window_(window), limit_(window) {}

  uint64_t limit() const { return limit_; }
  uint64_t window() const { return window_; }
  uint64_t received() const { return received_; }
  uint64_t consumed() const { return consumed_; }

  // Streams: the peer's data now reaches `offset` (its highest end).
  // Returns FlowControlError when beyond the limit.
  TransportError onReceivedUpTo(uint64_t offset);
  // Connection: `delta` new bytes (increase of some stream's highest offset).
  TransportError onReceivedMore(uint64_t delta);
  // The application read (or a reset released) n bytes.
  void onConsumed(uint64_t n);

  // A larger limit should be sent: less than half the window is left.
  bool updateDue() const;
  // Moves the limit to consumed + window and returns it for the frame.
  uint64_t takeUpdate();
  // The frame carrying `lostLimit` was lost: resend if it is still current.
  void onUpdateLost(uint64_t lostLimit);
  bool resendDue() const { return resend_; }
  uint64_t takeResend() {
    resend_ = false;
    return limit_;
  }

 private:
  uint64_t window_;
  uint64_t limit_;
  uint64_t received_ = 0;
  uint64_t consumed_ = 0;
  bool resend_ = false;
};

// Streams of one kind (bidirectional or unidirectional) that we open: the
// peer's MAX_STREAMS against our count.
class OutgoingStreamLimit {
 public:
  explicit OutgoingStreamLimit(uint64_t initialMax = 0) : max_(initialMax) {}

  uint64_t max() const { return max_; }
  uint64_t opened() const { return opened_; }
  bool canOpen() const { return opened_ < max_; }
  // Takes the next stream index; false when the limit is reached (then
  // takeBlocked() tells whether to send STREAMS_BLOCKED).
  bool open(uint64_t& index);
  // MAX_STREAMS (already checked to be <= 2^60 by the frame parser);
  // returns true when it raised the limit.
  bool raise(uint64_t newMax);
  bool takeBlocked();

 private:
  uint64_t max_;
  uint64_t opened_ = 0;
  uint64_t blockedReportedAt_ = UINT64_MAX;
  bool wantBlocked_ = false;
};

// Streams of one kind that the peer opens: we advertise a count and raise
// it as streams finish, keeping `window` streams available.
class IncomingStreamLimit {
 public:
  explicit IncomingStreamLimit(uint64_t window = 0) : window_(window), max_(window) {}

  uint64_t max() const { return max_; }
  // A frame refers to the peer's stream with this index; StreamLimitError
  // when it exceeds what we allowed. Returns NoError otherwise.
  TransportError onPeerStream(uint64_t index) const;
  // One of the peer's streams is fully done.
  void onStreamClosed();
  // MAX_STREAMS is due when half the window has been used up.
  bool updateDue() const;
  uint64_t takeUpdate();

 private:
  uint64_t window_;
  uint64_t max_;
  uint64_t closed_ = 0;
};

}  // namespace ovry::quic
