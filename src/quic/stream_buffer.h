// Stream data buffers: the receive side reassembles out-of-order STREAM (or
// CRYPTO) data and enforces the final size; the send side keeps written data
// until acknowledged and hands out new and lost ranges to (re)send.
// Memory comes in fixed chunks from a per-connection pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic/types.h"

namespace ovry::quic {

inline constexpr size_t kChunkSize = 16 * 1024;

// Fixed-size byte chunks, recycled (a connection's buffers share one pool;
// single-threaded like the connection).
class ChunkPool {
 public:
  explicit ChunkPool(size_t maxIdle = 256) : maxIdle_(maxIdle) {}
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  uint8_t* take();
  void give(uint8_t* chunk);
  size_t idle() const { return idle_.size(); }

 private:
  size_t maxIdle_;
  std::vector<std::unique_ptr<uint8_t[]>> idle_;
};

// Disjoint half-open ranges [start, end), sorted.
class RangeSet {
 public:
  struct Range {
    uint64_t start;
    uint64_t end;
  };

  void add(uint64_t start, uint64_t end);
  void remove(uint64_t start, uint64_t end);
  bool contains(uint64_t start, uint64_t end) const;
  // End of the range that covers `from` (from itself when none does).
  uint64_t contiguousEnd(uint64_t from) const;
  bool empty() const { return ranges_.empty(); }
  size_t size() const { return ranges_.size(); }
  const Range& front() const { return ranges_.front(); }
  const Range& back() const { return ranges_.back(); }
  const std::vector<Range>& ranges() const { return ranges_; }
  void clear() { ranges_.clear(); }

 private:
  std::vector<Range> ranges_;
};

// A ring of chunks holding bytes [base, base + chunks * kChunkSize).
class ChunkRing {
 public:
  explicit ChunkRing(ChunkPool& pool) : pool_(&pool) {}
  ~ChunkRing();
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  uint64_t base() const { return base_; }
  void copyIn(uint64_t offset, std::span<const uint8_t> data);  // allocates chunks as needed
  void copyOut(uint64_t offset, std::span<uint8_t> out) const;  // bytes must be present
  // Contiguous view from offset to the end of its chunk (at most maxLen).
  std::span<const uint8_t> view(uint64_t offset, size_t maxLen) const;
  // Frees whole chunks below `offset`.
  void releaseBelow(uint64_t offset);
  void releaseAll();

 private:
  uint8_t*& slot(size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  uint8_t* slotAt(size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }

  ChunkPool* pool_;
  std::vector<uint8_t*> slots_;  // power-of-two size
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t base_ = 0;  // offset of slot 0, a multiple of kChunkSize
};

class RecvBuffer {
 public:
  // `maxAhead`: data may reach at most readOffset() + maxAhead (the
  // receive window); anything further is a FlowControlError. The
  // connection checks flow control first; this keeps the buffer bounded.
  RecvBuffer(ChunkPool& pool, uint64_t maxAhead);

  // Stores data; overlaps with earlier data are fine. Errors:
  // FinalSizeError (data beyond a known final size, or a FIN that moves
  // it), FlowControlError (beyond maxAhead).
  TransportError write(uint64_t offset, std::span<const uint8_t> data, bool fin);
  // RESET_STREAM: checks and fixes the final size; buffered data is dropped
  // and the stream counts as finished. For connection flow control, read
  // highestReceived() and readOffset() first: the peer's bytes grow by
  // finalSize - highestReceived(), and finalSize - readOffset() are released.
  TransportError reset(uint64_t finalSize);

  // Bytes readable now, in order, from readOffset().
  uint64_t readable() const { return contiguousEnd_ - readOffset_; }
  size_t read(std::span<uint8_t> out);
  // Zero-copy: view of the next readable bytes (may be shorter than
  // readable()), then consume().
  std::span<const uint8_t> peek() const;
  void consume(size_t n);

  uint64_t readOffset() const { return readOffset_; }
  uint64_t highestReceived() const { return highest_; }
  bool finalSizeKnown() const { return finKnown_; }
  uint64_t finalSize() const { return finalSize_; }
  // Everything up to the final size was read (or the stream was reset).
  bool finished() const { return finKnown_ && readOffset_ == finalSize_; }
  void setMaxAhead(uint64_t m) { maxAhead_ = m; }

 private:
  TransportError checkFinal(uint64_t end, bool fin);

  ChunkRing ring_;
  RangeSet received_;  // ranges at or above readOffset_
  uint64_t maxAhead_;
  uint64_t readOffset_ = 0;
  uint64_t contiguousEnd_ = 0;
  uint64_t highest_ = 0;
  uint64_t finalSize_ = 0;
  bool finKnown_ = false;
};

class SendBuffer {
 public:
  explicit SendBuffer(ChunkPool& pool) : ring_(pool) {}

  // Appends data to the stream (after FIN nothing more may be written).
  void write(std::span<const uint8_t> data);
  void finish() { finWritten_ = true; }

  struct Piece {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool fin = false;
    bool retransmission = false;
  };
  // The next piece to put into a frame: lost data first, then new data up
  // to `sendLimit` (the flow-control limit on the stream offset), at most
  // maxLen bytes. False when there is nothing to send.
  bool next(uint64_t maxLen, uint64_t sendLimit, Piece& out) const;
  // Copies the bytes of a piece into the packet.
  void copy(uint64_t offset, std::span<uint8_t> out) const { ring_.copyOut(offset, out); }
  void onSent(const Piece& p);
  void onAcked(uint64_t offset, uint64_t length, bool fin);
  void onLost(uint64_t offset, uint64_t length, bool fin);

  // Something waits (lost data, new data, or an unsent FIN).
  bool hasPending(uint64_t sendLimit) const;
  // Blocked by flow control with new data waiting.
  bool blockedBy(uint64_t sendLimit) const { return sendOffset_ < written_ && sendOffset_ >= sendLimit && lost_.empty(); }
  uint64_t written() const { return written_; }
  uint64_t sendOffset() const { return sendOffset_; }  // end of data sent so far
  // Written but not yet acknowledged (for back-pressure).
  uint64_t unacked() const { return written_ - ackedPrefix_; }
  bool finWritten() const { return finWritten_; }
  bool allAcked() const { return finWritten_ && finAcked_ && ackedPrefix_ == written_; }
  // Drop everything (RESET_STREAM sent).
  void abandon();

 private:
  ChunkRing ring_;
  RangeSet acked_;  // above ackedPrefix_
  RangeSet lost_;   // to resend, never acked parts
  uint64_t written_ = 0;
  uint64_t sendOffset_ = 0;
  uint64_t ackedPrefix_ = 0;
  bool finWritten_ = false;
  bool finSent_ = false;
  bool finAcked_ = false;
  bool finLost_ = false;
};

}  // namespace ovry::quic
