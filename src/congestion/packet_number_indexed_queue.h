#pragma once
// Per-packet records indexed by packet number: a ring of slots in which the
// slot of packet n is at offset n - firstPacket, so lookups are constant time.
// Packets arrive in increasing order with possible gaps (absent slots); the
// ring only ever grows, by doubling, so steady state allocates nothing.

#include <cstddef>
#include <utility>
#include <vector>

#include "congestion/congestion_controller.h"

namespace ovry::congestion {

// FIFO ring over a vector that doubles its capacity when full (from 1 when it
// has none). Elements past the live range keep their old values until reused.
template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity = 0) : ring(capacity) {}

  std::size_t Len() const {
    if (full) return ring.size();
    return tailPos >= headPos ? tailPos - headPos : ring.size() - headPos + tailPos;
  }
  bool Empty() const { return !full && headPos == tailPos; }
  std::size_t Capacity() const { return ring.size(); }

  // Appends a slot and returns it for the caller to fill.
  T& PushBack() {
    if (full || ring.empty()) grow();
    T& slot = ring[tailPos];
    tailPos = (tailPos + 1) % ring.size();
    full = tailPos == headPos;
    return slot;
  }
  void PopFront() {
    headPos = (headPos + 1) % ring.size();
    full = false;
  }
  T& Front() { return ring[headPos]; }
  const T& Front() const { return ring[headPos]; }
  T& At(std::size_t i) { return ring[(headPos + i) % ring.size()]; }
  const T& At(std::size_t i) const { return ring[(headPos + i) % ring.size()]; }
  void Clear() {
    headPos = tailPos = 0;
    full = false;
  }

 private:
  void grow() {
    const std::size_t oldSize = ring.size();
    std::vector<T> bigger(oldSize == 0 ? 1 : oldSize * 2);
    const std::size_t n = Len();
    for (std::size_t i = 0; i < n; ++i) bigger[i] = std::move(ring[(headPos + i) % oldSize]);
    ring = std::move(bigger);
    headPos = 0;
    tailPos = n;
    full = false;
  }

  std::vector<T> ring;
  std::size_t headPos = 0;
  std::size_t tailPos = 0;
  bool full = false;
};

template <class T>
class packetNumberIndexedQueue {
 public:
  explicit packetNumberIndexedQueue(std::size_t initialCapacity) : entries(initialCapacity) {}

  // Refuses a number that is not greater than every number already held.
  // The returned pointer is the new record, valid until the next Emplace.
  T* Emplace(PacketNumber packetNumber) {
    if (packetNumber == invalidPacketNumber) return nullptr;
    if (IsEmpty()) {
      entries.Clear();
      firstPacket = packetNumber;
    } else {
      if (packetNumber <= LastPacket()) return nullptr;
      // Skipped numbers become absent slots.
      const auto offset = static_cast<std::size_t>(packetNumber - firstPacket);
      while (entries.Len() < offset) entries.PushBack().present = false;
    }
    Entry& e = entries.PushBack();
    e.present = true;
    e.value = T{};
    ++numberOfPresentEntries;
    return &e.value;
  }

  T* GetEntry(PacketNumber packetNumber) {
    if (packetNumber == invalidPacketNumber || IsEmpty() || packetNumber < firstPacket) return nullptr;
    const auto offset = static_cast<std::size_t>(packetNumber - firstPacket);
    if (offset >= entries.Len()) return nullptr;
    Entry& e = entries.At(offset);
    return e.present ? &e.value : nullptr;
  }

  bool Remove(PacketNumber packetNumber) {
    if (packetNumber == invalidPacketNumber || IsEmpty() || packetNumber < firstPacket) return false;
    const auto offset = static_cast<std::size_t>(packetNumber - firstPacket);
    if (offset >= entries.Len()) return false;
    Entry& e = entries.At(offset);
    if (!e.present) return false;
    e.present = false;
    --numberOfPresentEntries;
    cleanup();
    return true;
  }

  void RemoveUpTo(PacketNumber packetNumber) {
    while (!entries.Empty() && firstPacket != invalidPacketNumber && firstPacket < packetNumber) {
      if (entries.Front().present) --numberOfPresentEntries;
      entries.PopFront();
      ++firstPacket;
    }
    cleanup();
  }

  bool IsEmpty() const { return numberOfPresentEntries == 0; }
  std::size_t NumberOfPresentEntries() const { return numberOfPresentEntries; }
  std::size_t EntrySlotsUsed() const { return entries.Len(); }
  std::size_t Capacity() const { return entries.Capacity(); }
  PacketNumber FirstPacket() const { return firstPacket; }
  PacketNumber LastPacket() const {
    return IsEmpty() ? invalidPacketNumber : firstPacket + static_cast<PacketNumber>(entries.Len()) - 1;
  }

 private:
  struct Entry {
    bool present = false;
    T value{};
  };

  void cleanup() {
    while (!entries.Empty() && !entries.Front().present) {
      entries.PopFront();
      ++firstPacket;
    }
    if (entries.Empty()) firstPacket = invalidPacketNumber;
  }

  RingBuffer<Entry> entries;
  std::size_t numberOfPresentEntries = 0;
  PacketNumber firstPacket = invalidPacketNumber;
};

}  // namespace ovry::congestion
