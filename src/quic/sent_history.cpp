/*
 * Keeps sent packets in a ring of power-of-two size, ordered by packet number, and their frame
 * records in one node vector threaded into singly linked lists with a free list. A resolved packet
 * is only flagged; add() pops flagged packets off the front before writing. That keeps records in
 * place until then, and binary search by packet number keeps working. release() returns a packet's
 * frame list to the free list whole.
 */
#include "quic/sent_history.h"

#include <utility>

namespace ovry::quic {

SentHistory::SentHistory() : ring_(64) { nodes_.reserve(256); }

void SentHistory::append(FrameList& list, const SentFrame& f) {
  uint32_t i;
  if (freeHead_ != UINT32_MAX) {
    i = freeHead_;
    freeHead_ = nodes_[i].next;
  } else {
    i = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  nodes_[i].frame = f;
  nodes_[i].next = UINT32_MAX;
  if (list.tail == UINT32_MAX) {
    list.head = i;
  } else {
    nodes_[list.tail].next = i;
  }
  list.tail = i;
  ++list.count;
  ++nodesInUse_;
}

void SentHistory::release(FrameList& list) {
  if (list.head != UINT32_MAX) {
    // Splices the whole list onto the free list in constant time by linking its tail to the old
    // free head.
    nodes_[list.tail].next = freeHead_;
    freeHead_ = list.head;
    nodesInUse_ -= list.count;
  }
  list = FrameList{};
}

void SentHistory::popRemoved() {
  while (size_ > 0 && ring_[head_].removed) {
    // Masking stands in for modulo because ring_ starts at 64 entries and grow() only doubles it.
    head_ = (head_ + 1) & (ring_.size() - 1);
    --size_;
  }
}

void SentHistory::grow() {
  std::vector<SentPacket> bigger(ring_.size() * 2);
  // Copies in logical order so the oldest packet lands at index 0, which is why head_ becomes 0.
  for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(at(i));
  ring_ = std::move(bigger);
  head_ = 0;
}

void SentHistory::add(const SentPacket& p) {
  popRemoved();
  if (size_ == ring_.size()) grow();
  SentPacket& slot = ring_[(head_ + size_) & (ring_.size() - 1)];
  slot = p;
  slot.removed = false;
  ++size_;
  ++live_;
  largestSent_ = p.pn;
}

size_t SentHistory::lowerBound(uint64_t pn) {
  size_t lo = 0, hi = size_;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (at(mid).pn < pn) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

SentPacket* SentHistory::find(uint64_t pn) {
  size_t i = lowerBound(pn);
  if (i < size_ && at(i).pn == pn && !at(i).removed) return &at(i);
  return nullptr;
}

void SentHistory::remove(SentPacket& p) {
  if (p.removed) return;
  p.removed = true;
  --live_;
}

void SentHistory::clear() {
  for (size_t i = 0; i < size_; ++i) {
    SentPacket& p = at(i);
    if (!p.removed) release(p.frames);
  }
  head_ = size_ = live_ = 0;
}

}  // namespace ovry::quic
