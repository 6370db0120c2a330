/*
 * Implements the chunk-based stream buffers. ChunkPool recycles fixed 16 KiB chunks, RangeSet
 * keeps sorted disjoint byte ranges, and ChunkRing maps stream offsets onto a ring of chunk
 * pointers that starts at base_. RecvBuffer copies frames into its ring, records them in received_
 * and advances contiguousEnd_, so read, peek and consume hand out in-order bytes and free the
 * chunks behind readOffset_. SendBuffer appends written data and hands out lost, then new, pieces
 * through next(). onSent, onAcked and onLost keep its acknowledged prefix, lost ranges and FIN
 * flags current, and chunks are freed once the acknowledged prefix passes them.
 */
#include "quic/stream_buffer.h"

#include <algorithm>
#include <cstring>

namespace ovry::quic {

// ---- ChunkPool ----

uint8_t* ChunkPool::take() {
  if (!idle_.empty()) {
    uint8_t* c = idle_.back().release();
    idle_.pop_back();
    return c;
  }
  return new uint8_t[kChunkSize];
}

void ChunkPool::give(uint8_t* chunk) {
  if (!chunk) return;
  // At most maxIdle_ chunks (256 by default) are kept idle; any surplus goes back to the heap.
  if (idle_.size() < maxIdle_) {
    idle_.emplace_back(chunk);
  } else {
    delete[] chunk;
  }
}

// ---- RangeSet ----

void RangeSet::add(uint64_t start, uint64_t end) {
  if (start >= end) return;
  // First range that touches or follows `start` (adjacent ranges merge).
  auto i = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                            [](const Range& r, uint64_t s) { return r.end < s; });
  auto j = i;
  // Absorbs every range that overlaps or touches [start, end); e.g. with [0,5) and [8,10) present,
  // add(5,8) merges all three into [0,10).
  while (j != ranges_.end() && j->start <= end) {
    start = std::min(start, j->start);
    end = std::max(end, j->end);
    ++j;
  }
  // When nothing was absorbed, inserting at i keeps the order; otherwise the first absorbed range
  // takes the union and the rest are erased.
  if (i == j) {
    ranges_.insert(i, Range{start, end});
  } else {
    *i = Range{start, end};
    ranges_.erase(i + 1, j);
  }
}

void RangeSet::remove(uint64_t start, uint64_t end) {
  if (start >= end) return;
  // Uses r.end <= s here, so a range ending exactly at start is left alone because ranges are
  // half-open.
  auto i = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                            [](const Range& r, uint64_t s) { return r.end <= s; });
  if (i == ranges_.end() || i->start >= end) return;
  auto j = i;
  Range left{0, 0}, right{0, 0};
  bool hasLeft = false, hasRight = false;
  // Only the first and last overlapped ranges can stick out of [start, end), so at most one left
  // and one right remainder survive; e.g. {[0,10)} minus [3,5) leaves [0,3) and [5,10).
  while (j != ranges_.end() && j->start < end) {
    if (j->start < start) {
      left = {j->start, start};
      hasLeft = true;
    }
    if (j->end > end) {
      right = {end, j->end};
      hasRight = true;
    }
    ++j;
  }
  i = ranges_.erase(i, j);
  // Inserts right first and then left before it, so the set stays sorted.
  if (hasRight) i = ranges_.insert(i, right);
  if (hasLeft) ranges_.insert(i, left);
}

bool RangeSet::contains(uint64_t start, uint64_t end) const {
  if (start >= end) return true;
  // Picks the last range starting at or before start; since add() merges touching ranges, only
  // that one can cover the whole span.
  auto i = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                            [](uint64_t s, const Range& r) { return s < r.start; });
  if (i == ranges_.begin()) return false;
  --i;
  return i->start <= start && i->end >= end;
}

uint64_t RangeSet::contiguousEnd(uint64_t from) const {
  auto i = std::upper_bound(ranges_.begin(), ranges_.end(), from,
                            [](uint64_t s, const Range& r) { return s < r.start; });
  // No range starts at or before from, or the nearest one ends at or before it: nothing covers
  // from.
  if (i == ranges_.begin()) return from;
  --i;
  return i->end > from ? i->end : from;
}

// ---- ChunkRing ----

ChunkRing::~ChunkRing() { releaseAll(); }

void ChunkRing::copyIn(uint64_t offset, std::span<const uint8_t> data) {
  // Bytes below base_ were already released, so that prefix is dropped, and a span lying wholly
  // below it is ignored.
  if (offset < base_) {
    uint64_t skip = base_ - offset;
    if (skip >= data.size()) return;
    data = data.subspan(skip);
    offset = base_;
  }
  if (data.empty()) return;
  // Index, relative to base_, of the chunk holding the last byte; e.g. base_ 0, offset 16380 and
  // 10 bytes give 16389 / 16384 = 1.
  const size_t lastChunk = static_cast<size_t>((offset + data.size() - 1 - base_) / kChunkSize);
  // Growing rebuilds the slots in logical order at a power-of-two capacity of at least 8, so the
  // head_ mask stays valid.
  if (lastChunk >= slots_.size()) {
    size_t cap = std::max<size_t>(slots_.size(), 8);
    while (cap <= lastChunk) cap *= 2;
    std::vector<uint8_t*> bigger(cap, nullptr);
    for (size_t i = 0; i < count_; ++i) bigger[i] = slotAt(i);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  // count_ reaches the last chunk touched; chunks in between may stay null until their data
  // arrives.
  if (lastChunk >= count_) count_ = lastChunk + 1;
  while (!data.empty()) {
    const size_t idx = static_cast<size_t>((offset - base_) / kChunkSize);
    const size_t in = static_cast<size_t>((offset - base_) % kChunkSize);
    uint8_t*& c = slot(idx);
    // Chunks are taken only when written to, so gaps in out-of-order data hold no memory.
    if (!c) c = pool_->take();
    const size_t n = std::min(data.size(), kChunkSize - in);
    std::memcpy(c + in, data.data(), n);
    data = data.subspan(n);
    offset += n;
  }
}

void ChunkRing::copyOut(uint64_t offset, std::span<uint8_t> out) const {
  while (!out.empty()) {
    // view() stops at a chunk boundary, so the loop copies chunk by chunk; a missing chunk ends
    // the copy early.
    std::span<const uint8_t> v = view(offset, out.size());
    if (v.empty()) return;
    std::memcpy(out.data(), v.data(), v.size());
    out = out.subspan(v.size());
    offset += v.size();
  }
}

std::span<const uint8_t> ChunkRing::view(uint64_t offset, size_t maxLen) const {
  // Empty for offsets below base_, past the held chunks, or inside a chunk not yet allocated.
  if (offset < base_) return {};
  const uint64_t idx = (offset - base_) / kChunkSize;
  if (idx >= count_) return {};
  const uint8_t* c = slotAt(static_cast<size_t>(idx));
  if (!c) return {};
  const size_t in = static_cast<size_t>((offset - base_) % kChunkSize);
  return {c + in, std::min(maxLen, kChunkSize - in)};
}

void ChunkRing::releaseBelow(uint64_t offset) {
  // Frees only chunks lying wholly below offset; the chunk containing offset stays.
  while (count_ > 0 && base_ + kChunkSize <= offset) {
    uint8_t*& c = slot(0);
    pool_->give(c);
    c = nullptr;
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
    base_ += kChunkSize;
  }
  // With no chunk left, base_ jumps to the chunk boundary at or below offset; e.g. offset 40000
  // gives base_ 32768.
  if (count_ == 0 && offset > base_) base_ = offset - offset % kChunkSize;
}

// Keeps base_: the next copyIn continues in the chunk where the data ended.
void ChunkRing::releaseAll() {
  for (size_t i = 0; i < count_; ++i) {
    uint8_t*& c = slot(i);
    pool_->give(c);
    c = nullptr;
  }
  count_ = 0;
}

// ---- RecvBuffer ----

RecvBuffer::RecvBuffer(ChunkPool& pool, uint64_t maxAhead) : ring_(pool), maxAhead_(maxAhead) {}

TransportError RecvBuffer::checkFinal(uint64_t end, bool fin) {
  // With a known final size, data may not end past it and a FIN must repeat it exactly; a first
  // FIN may not end below data already seen.
  if (finKnown_) {
    if (end > finalSize_ || (fin && end != finalSize_)) return TransportError::FinalSizeError;
  } else if (fin && end < highest_) {
    return TransportError::FinalSizeError;
  }
  return TransportError::NoError;
}

TransportError RecvBuffer::write(uint64_t offset, std::span<const uint8_t> data, bool fin) {
  const uint64_t end = offset + data.size();  // the frame parser bounds this by 2^62
  if (TransportError e = checkFinal(end, fin); e != TransportError::NoError) return e;
  // The window counts from readOffset_, the bytes the reader has consumed, not from the contiguous
  // end.
  if (end > readOffset_ + maxAhead_) return TransportError::FlowControlError;
  if (fin) {
    finKnown_ = true;
    finalSize_ = end;
  }
  highest_ = std::max(highest_, end);
  if (end <= readOffset_) return TransportError::NoError;  // all of it read already
  // Only the part at or above readOffset_ is copied, because chunks below it may already be
  // released.
  const uint64_t start = std::max(offset, readOffset_);
  // Fully duplicated data is skipped; partly overlapping data is copied again over the earlier
  // bytes.
  if (received_.contains(start, end)) return TransportError::NoError;
  ring_.copyIn(start, data.subspan(static_cast<size_t>(start - offset)));
  received_.add(start, end);
  // contiguousEnd_ moves only when the new range joins the run starting at readOffset_.
  contiguousEnd_ = received_.contiguousEnd(readOffset_);
  return TransportError::NoError;
}

TransportError RecvBuffer::reset(uint64_t finalSize) {
  if (finKnown_ && finalSize != finalSize_) return TransportError::FinalSizeError;
  if (finalSize < highest_) return TransportError::FinalSizeError;
  finKnown_ = true;
  finalSize_ = finalSize;
  highest_ = finalSize;
  // Dropped data counts as read: readOffset_ moves to finalSize, so finished() holds and
  // readable() is zero.
  ring_.releaseAll();
  received_.clear();
  readOffset_ = contiguousEnd_ = finalSize;
  return TransportError::NoError;
}

size_t RecvBuffer::read(std::span<uint8_t> out) {
  // Limited to readable(), so a read never crosses a gap.
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), readable()));
  ring_.copyOut(readOffset_, out.first(n));
  consume(n);
  return n;
}

std::span<const uint8_t> RecvBuffer::peek() const {
  // At most one chunk's worth, and view() may cut it shorter at the chunk boundary.
  return ring_.view(readOffset_, static_cast<size_t>(std::min<uint64_t>(readable(), kChunkSize)));
}

void RecvBuffer::consume(size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, readable()));
  readOffset_ += n;
  // received_ keeps only ranges above readOffset_, so the consumed prefix is removed.
  received_.remove(0, readOffset_);
  ring_.releaseBelow(readOffset_);
  // An idle stream keeps no partly used chunk.
  if (received_.empty()) ring_.releaseAll();
}

// ---- SendBuffer ----

void SendBuffer::write(std::span<const uint8_t> data) {
  // Writes after finish() and empty writes are ignored.
  if (finWritten_ || data.empty()) return;
  ring_.copyIn(written_, data);
  written_ += data.size();
}

bool SendBuffer::next(uint64_t maxLen, uint64_t sendLimit, Piece& out) const {
  // The FIN is owed when it was written, is not yet acknowledged, and was either never sent or
  // declared lost.
  const bool finOwed = finWritten_ && !finAcked_ && (!finSent_ || finLost_);
  // Retransmissions go first, from the lowest lost range; the FIN rides along only when that piece
  // ends at written_ and all new data has been sent.
  if (!lost_.empty() && maxLen > 0) {
    const auto& r = lost_.front();
    out.offset = r.start;
    out.length = std::min(r.end - r.start, maxLen);
    out.fin = finOwed && out.offset + out.length == written_ && sendOffset_ == written_;
    out.retransmission = true;
    return true;
  }
  // New data is capped by what is left, the flow-control limit and maxLen; e.g. written 100,
  // sendOffset 40, sendLimit 60 and maxLen 1000 give 20 bytes at offset 40.
  if (sendOffset_ < written_ && sendOffset_ < sendLimit && maxLen > 0) {
    out.offset = sendOffset_;
    out.length = std::min({written_ - sendOffset_, sendLimit - sendOffset_, maxLen});
    out.fin = finWritten_ && out.offset + out.length == written_;
    out.retransmission = false;
    return true;
  }
  // A bare zero-length FIN, flagged as a retransmission if it was sent before.
  if (finOwed && sendOffset_ == written_) {
    out = Piece{written_, 0, true, finSent_};
    return true;
  }
  return false;
}

void SendBuffer::onSent(const Piece& p) {
  const uint64_t end = p.offset + p.length;
  // Sending a piece clears it from lost_; sendOffset_ only grows, so a retransmission below it
  // leaves it unchanged.
  lost_.remove(p.offset, end);
  if (end > sendOffset_) sendOffset_ = end;
  if (p.fin) {
    finSent_ = true;
    finLost_ = false;
  }
}

void SendBuffer::onAcked(uint64_t offset, uint64_t length, bool fin) {
  const uint64_t end = offset + length;
  // Acknowledgments wholly below the prefix change nothing; others join acked_ and the prefix
  // extends over any run now contiguous; e.g. prefix 0 with [10,20) acked, then an ack of [0,10)
  // moves it to 20.
  if (end > ackedPrefix_) {
    acked_.add(std::max(offset, ackedPrefix_), end);
    ackedPrefix_ = acked_.contiguousEnd(ackedPrefix_);
    acked_.remove(0, ackedPrefix_);
    ring_.releaseBelow(ackedPrefix_);
    // Once everything written is acknowledged, the partly used last chunk is freed too.
    if (ackedPrefix_ == written_) ring_.releaseAll();
  }
  // Acknowledged after being declared lost: no need to send it again.
  lost_.remove(offset, end);
  if (fin) {
    finAcked_ = true;
    finLost_ = false;
  }
}

void SendBuffer::onLost(uint64_t offset, uint64_t length, bool fin) {
  const uint64_t end = offset + length;
  if (end > ackedPrefix_) {
    // Only bytes above the acked prefix that are not in acked_ stay lost, so acknowledged bytes
    // are not resent.
    lost_.add(std::max(offset, ackedPrefix_), end);
    for (const auto& r : acked_.ranges()) {
      if (r.start >= end) break;
      if (r.end > offset) lost_.remove(r.start, r.end);
    }
  }
  // A lost FIN is ignored once the FIN was acknowledged.
  if (fin && !finAcked_) finLost_ = true;
}

bool SendBuffer::hasPending(uint64_t sendLimit) const {
  Piece p;
  // Runs next() with no length cap and discards the piece.
  return next(UINT64_MAX, sendLimit, p);
}

void SendBuffer::abandon() {
  ring_.releaseAll();
  acked_.clear();
  lost_.clear();
  // Setting all FIN flags and moving every offset to written_ makes allAcked() true and next()
  // return false.
  finWritten_ = finSent_ = finAcked_ = true;
  finLost_ = false;
  ackedPrefix_ = sendOffset_ = written_;
}

}  // namespace ovry::quic
