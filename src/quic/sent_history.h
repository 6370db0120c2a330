// Packets we sent and not yet resolved (acknowledged or lost), per
// packet-number space, with compact records of what their frames carried so
// the content - not the packet - can be resent. Storage is reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quic/types.h"

namespace ovry::quic {

// What a sent frame needs remembered. Field use per kind:
//   Stream:            id = stream id, offset, length, fin
//   Crypto:            offset, length (space given by the history)
//   ResetStream:       id = stream id, offset = error code, length = final size
//   StopSending:       id = stream id, offset = error code
//   MaxData:           offset = limit sent
//   MaxStreamData:     id = stream id, offset = limit sent
//   MaxStreams*:       offset = limit sent
//   DataBlocked:       offset = limit
//   StreamDataBlocked: id = stream id, offset = limit
//   StreamsBlocked*:   offset = limit
//   NewConnectionId:   id = sequence number
//   RetireConnectionId:id = sequence number
//   Ack:               offset = largest acknowledged in that ACK
//   Ping, HandshakeDone, Datagram, PathResponse, NewToken: no fields
enum class SentFrameKind : uint8_t {
  Stream,
  Crypto,
  ResetStream,
  StopSending,
  MaxData,
  MaxStreamData,
  MaxStreamsBidi,
  MaxStreamsUni,
  DataBlocked,
  StreamDataBlocked,
  StreamsBlockedBidi,
  StreamsBlockedUni,
  NewConnectionId,
  RetireConnectionId,
  Ack,
  Ping,
  HandshakeDone,
  Datagram,
  PathResponse,
  NewToken,
};

struct SentFrame {
  SentFrameKind kind = SentFrameKind::Ping;
  bool fin = false;
  uint64_t id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Handle to the frame records of one packet being built.
struct FrameList {
  uint32_t head = UINT32_MAX;
  uint32_t tail = UINT32_MAX;
  uint32_t count = 0;
};

struct SentPacket {
  uint64_t pn = 0;
  TimePoint timeSent{};
  uint32_t size = 0;         // bytes of the UDP payload this packet used
  bool ackEliciting = false;  // also: counted in bytes in flight
  bool removed = false;       // acknowledged or declared lost
  FrameList frames;
};

class SentHistory {
 public:
  SentHistory();

  // Frame records for the packet being built; release them if the packet
  // is abandoned.
  void append(FrameList& list, const SentFrame& f);
  void release(FrameList& list);

  // Records a sent packet. Packet numbers must increase.
  void add(const SentPacket& p);

  // The unresolved packet with this number, or null.
  SentPacket* find(uint64_t pn);
  // Marks a packet resolved (safe inside forEach). The record stays
  // readable until the next add(); its frame records until release(p.frames).
  void remove(SentPacket& p);

  // Calls f(SentFrame&) for each frame record of a packet.
  template <class F>
  void forEachFrame(const FrameList& list, F&& f) const {
    for (uint32_t i = list.head; i != UINT32_MAX; i = nodes_[i].next) f(nodes_[i].frame);
  }

  // Unresolved packets in ascending order: f(SentPacket&) for each.
  template <class F>
  void forEach(F&& f) {
    for (size_t i = 0; i < size_; ++i) {
      SentPacket& p = ring_[(head_ + i) & (ring_.size() - 1)];
      if (!p.removed) f(p);
    }
  }

  // Unresolved packets with pn in [lo, hi], ascending.
  template <class F>
  void forEachInRange(uint64_t lo, uint64_t hi, F&& f) {
    for (size_t i = lowerBound(lo); i < size_; ++i) {
      SentPacket& p = at(i);
      if (p.pn > hi) break;
      if (!p.removed) f(p);
    }
  }

  size_t count() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Highest packet number ever added (-1 as UINT64_MAX when none).
  uint64_t largestSent() const { return largestSent_; }
  bool anySent() const { return largestSent_ != UINT64_MAX; }

  // Drops everything (keys discarded); frame records are released.
  void clear();
  // Frame-record nodes currently held (for tests of the recycling).
  size_t framesInUse() const { return nodesInUse_; }

 private:
  struct Node {
    SentFrame frame;
    uint32_t next = UINT32_MAX;
  };

  SentPacket& at(size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  size_t lowerBound(uint64_t pn);
  void grow();
  void popRemoved();

  std::vector<SentPacket> ring_;  // power-of-two capacity
  size_t head_ = 0;
  size_t size_ = 0;
  size_t live_ = 0;
  uint64_t largestSent_ = UINT64_MAX;
  std::vector<Node> nodes_;
  uint32_t freeHead_ = UINT32_MAX;
  size_t nodesInUse_ = 0;
};

}  // namespace ovry::quic
