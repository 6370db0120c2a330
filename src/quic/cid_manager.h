// Connection IDs in both directions: the server's IDs we may send to
// (NEW_CONNECTION_ID, retire_prior_to, stateless reset tokens) and the IDs
// we issue for the server to reach us (RETIRE_CONNECTION_ID).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quic/frames.h"
#include "quic/types.h"

namespace ovry::quic {

struct ConnectionId {
  std::array<uint8_t, kMaxConnectionIdLen> bytes{};
  uint8_t len = 0;

  ConnectionId() = default;
  explicit ConnectionId(std::span<const uint8_t> b);  // truncated to 20 bytes
  std::span<const uint8_t> span() const { return {bytes.data(), len}; }
  bool operator==(const ConnectionId& o) const;
};

using ResetToken = std::array<uint8_t, kStatelessResetTokenLen>;

// Fills a buffer with unpredictable bytes (the connection passes the TLS
// library's generator; tests pass a fixed one).
using RandomFn = std::function<void(std::span<uint8_t>)>;

// The server's connection IDs that we may use as destination.
class PeerCids {
 public:
  // `activeLimit`: our active_connection_id_limit transport parameter.
  explicit PeerCids(size_t activeLimit = 4);

  // Sequence 0: the server's Source Connection ID from its first packet.
  void setInitial(const ConnectionId& cid);
  // The stateless_reset_token transport parameter (for sequence 0).
  void setInitialResetToken(const ResetToken& token);

  // NEW_CONNECTION_ID. Errors: ProtocolViolation (the server uses a
  // zero-length ID, or a sequence number repeats with other content),
  // ConnectionIdLimitError (more active IDs than our limit, or too many
  // retirements pending).
  TransportError onNewConnectionId(const NewConnectionIdFrame& f);

  const ConnectionId& current() const;
  uint64_t currentSequence() const { return currentSeq_; }
  // Moves to an unused ID (retiring the current one); false if none is left.
  bool rotate();

  // RETIRE_CONNECTION_ID frames to send.
  bool hasRetirement() const { return !toRetire_.empty(); }
  uint64_t takeRetirement();
  // A RETIRE_CONNECTION_ID was lost: send it again.
  void onRetireLost(uint64_t seq) { toRetire_.push_back(seq); }

  // True when the last 16 bytes of a datagram match the reset token of an
  // ID we hold (compared in constant time).
  bool isStatelessReset(std::span<const uint8_t> datagram) const;

  size_t activeCount() const { return active_.size(); }

 private:
  struct Entry {
    uint64_t seq;
    ConnectionId cid;
    ResetToken token;
    bool hasToken;
  };
  void retire(size_t i);

  size_t activeLimit_;
  std::vector<Entry> active_;
  std::vector<uint64_t> toRetire_;
  uint64_t currentSeq_ = 0;
  uint64_t retirePriorTo_ = 0;
  bool zeroLength_ = false;
};

// Our own connection IDs for the server to send to.
class LocalCids {
 public:
  // `cidLen` 0 means zero-length IDs (then nothing is ever issued).
  LocalCids(size_t cidLen, RandomFn random, size_t maxIssued = 4);

  // Sequence 0, used as Source Connection ID in the handshake.
  const ConnectionId& initial() const { return initial_; }

  // The server's active_connection_id_limit.
  void setPeerActiveLimit(uint64_t limit) { peerLimit_ = limit; }

  struct Issue {
    uint64_t seq;
    uint64_t retirePriorTo;
    ConnectionId cid;
    ResetToken token;
  };
  // The next NEW_CONNECTION_ID to send, if fewer IDs are active than both
  // limits allow (or one was lost).
  bool nextToIssue(Issue& out);
  void onNewCidLost(uint64_t seq);

  // RETIRE_CONNECTION_ID from the server. `packetDcid` is the destination ID
  // of the packet carrying the frame. Errors: ProtocolViolation for a
  // sequence never issued or the ID of that very packet.
  TransportError onRetire(uint64_t seq, std::span<const uint8_t> packetDcid);

  // Whether a packet's destination ID is one of ours.
  bool isLocal(std::span<const uint8_t> dcid) const;
  size_t activeCount() const;

 private:
  struct Entry {
    uint64_t seq;
    ConnectionId cid;
    ResetToken token;
    bool retired;
    bool announced;
  };
  Entry& make();

  size_t cidLen_;
  RandomFn random_;
  size_t maxIssued_;
  uint64_t peerLimit_ = 2;  // the default active_connection_id_limit
  std::vector<Entry> issued_;
  uint64_t nextSeq_ = 0;
  ConnectionId initial_;
};

}  // namespace ovry::quic
