/*
 * Keeps both sets of QUIC connection IDs. PeerCids holds the server's IDs in a vector sorted by
 * sequence with one marked current: setInitial seeds sequence 0, onNewConnectionId adds and
 * retires by retire_prior_to, rotate moves to the lowest unused ID, and retired sequences wait in
 * toRetire_ until takeRetirement hands them out. LocalCids creates our IDs lazily with random
 * bytes and reset tokens, issues them one at a time within both limits, and marks them retired on
 * request.
 */
#include "quic/cid_manager.h"

#include <algorithm>
#include <cstring>

namespace ovry::quic {

namespace {
// Pending RETIRE_CONNECTION_ID frames we are willing to hold; a peer that
// makes us queue more is flooding us (RFC 9000 §5.1.2).
constexpr size_t kMaxPendingRetirements = 32;
// Retired IDs of ours still accepted, so reordered packets are not dropped.
constexpr size_t kRetiredKept = 4;

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The empty check avoids calling memcmp with possibly null pointers when both spans are empty.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Compare without an early exit so timing does not reveal how much matched.
bool constantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

ConnectionId::ConnectionId(std::span<const uint8_t> b) {
  len = static_cast<uint8_t>(std::min(b.size(), kMaxConnectionIdLen));
  if (len) std::memcpy(bytes.data(), b.data(), len);
}

bool ConnectionId::operator==(const ConnectionId& o) const { return sameBytes(span(), o.span()); }

// ---- PeerCids ----

PeerCids::PeerCids(size_t activeLimit) : activeLimit_(std::max<size_t>(activeLimit, 2)) {}

void PeerCids::setInitial(const ConnectionId& cid) {
  zeroLength_ = cid.len == 0;
  for (Entry& e : active_) {
    if (e.seq == 0) {
      e.cid = cid;
      return;
    }
  }
  // Sequence 0 is the lowest, so inserting at the front keeps active_ sorted; an existing entry is
  // updated in place and keeps its token.
  active_.insert(active_.begin(), Entry{0, cid, {}, false});
  currentSeq_ = 0;
}

void PeerCids::setInitialResetToken(const ResetToken& token) {
  // Only an entry already added by setInitial receives the token, so setInitial must come first.
  for (Entry& e : active_) {
    if (e.seq == 0) {
      e.token = token;
      e.hasToken = true;
    }
  }
}

const ConnectionId& PeerCids::current() const {
  static const ConnectionId empty;
  for (const Entry& e : active_)
    if (e.seq == currentSeq_) return e.cid;
  return empty;
}

void PeerCids::retire(size_t i) {
  toRetire_.push_back(active_[i].seq);
  active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
}

TransportError PeerCids::onNewConnectionId(const NewConnectionIdFrame& f) {
  if (zeroLength_) return TransportError::ProtocolViolation;
  const ConnectionId cid(f.connectionId);
  // A sequence below retire_prior_to is queued for retirement only once, however often the frame
  // repeats.
  if (f.sequence < retirePriorTo_) {
    // Already retired by an earlier frame: retire this one right away.
    if (std::find(toRetire_.begin(), toRetire_.end(), f.sequence) == toRetire_.end())
      toRetire_.push_back(f.sequence);
    return toRetire_.size() > kMaxPendingRetirements ? TransportError::ConnectionIdLimitError
                                                     : TransportError::NoError;
  }
  bool duplicate = false;
  for (const Entry& e : active_) {
    if (e.seq == f.sequence) {
      // A repeated sequence is accepted only with the same ID and, when a token is known, the same
      // token.
      if (!(e.cid == cid) || (e.hasToken && e.token != f.resetToken)) return TransportError::ProtocolViolation;
      duplicate = true;
    } else if (e.cid == cid) {
      return TransportError::ProtocolViolation;  // one ID under two sequence numbers
    }
  }
  if (!duplicate) {
    auto pos = std::lower_bound(active_.begin(), active_.end(), f.sequence,
                                [](const Entry& e, uint64_t s) { return e.seq < s; });
    active_.insert(pos, Entry{f.sequence, cid, f.resetToken, true});
  }
  // Example: active 0 (current), 1, 2 and a frame with sequence 3 and retire_prior_to 2 retire 0
  // and 1; current moves to 2.
  if (f.retirePriorTo > retirePriorTo_) {
    retirePriorTo_ = f.retirePriorTo;
    for (size_t i = 0; i < active_.size();) {
      if (active_[i].seq < retirePriorTo_) {
        retire(i);
      } else {
        ++i;
      }
    }
    // The new frame's own ID survives (retire_prior_to <= its sequence).
    if (currentSeq_ < retirePriorTo_) currentSeq_ = active_.front().seq;
  }
  // Checked after the retirements, so IDs retired by this frame no longer count against the limit.
  if (active_.size() > activeLimit_) return TransportError::ConnectionIdLimitError;
  if (toRetire_.size() > kMaxPendingRetirements) return TransportError::ConnectionIdLimitError;
  return TransportError::NoError;
}

bool PeerCids::rotate() {
  // active_ is sorted, so this picks the lowest other sequence: with 0 (current), 1, 2 the new
  // current is 1 and 0 is queued.
  for (size_t i = 0; i < active_.size(); ++i) {
    if (active_[i].seq != currentSeq_) {
      uint64_t next = active_[i].seq;
      for (size_t j = 0; j < active_.size(); ++j) {
        if (active_[j].seq == currentSeq_) {
          retire(j);
          break;
        }
      }
      currentSeq_ = next;
      return true;
    }
  }
  return false;
}

uint64_t PeerCids::takeRetirement() {
  // Call only when hasRetirement is true; front on an empty vector is undefined.
  uint64_t seq = toRetire_.front();
  toRetire_.erase(toRetire_.begin());
  return seq;
}

bool PeerCids::isStatelessReset(std::span<const uint8_t> datagram) const {
  // The smallest packet that could hide a token: 1 header byte, 4 bytes of
  // packet number and protection, 16 bytes of token.
  if (datagram.size() < 21) return false;
  // Every entry is compared with no early exit, so timing does not reveal which token matched.
  const uint8_t* tail = datagram.data() + datagram.size() - kStatelessResetTokenLen;
  bool match = false;
  for (const Entry& e : active_)
    if (e.hasToken) match |= constantTimeEqual(tail, e.token.data(), kStatelessResetTokenLen);
  return match;
}

// ---- LocalCids ----

LocalCids::LocalCids(size_t cidLen, RandomFn random, size_t maxIssued)
    : cidLen_(std::min(cidLen, kMaxConnectionIdLen)), random_(std::move(random)), maxIssued_(std::max<size_t>(maxIssued, 1)) {
  Entry& first = make();
  first.announced = true;  // sequence 0 travels in the handshake packets
  initial_ = first.cid;
}

LocalCids::Entry& LocalCids::make() {
  // Sequence numbers come from nextSeq_ and are never reused; the returned reference is
  // invalidated by the next push_back.
  Entry e{nextSeq_++, {}, {}, false, false};
  e.cid.len = static_cast<uint8_t>(cidLen_);
  if (cidLen_) random_(std::span(e.cid.bytes.data(), cidLen_));
  random_(e.token);
  issued_.push_back(e);
  return issued_.back();
}

size_t LocalCids::activeCount() const {
  return static_cast<size_t>(std::count_if(issued_.begin(), issued_.end(), [](const Entry& e) { return !e.retired; }));
}

bool LocalCids::nextToIssue(Issue& out) {
  if (cidLen_ == 0) return false;
  for (Entry& e : issued_) {
    // A lost ID is announced again before any new one is made; it already counts as active.
    if (!e.retired && !e.announced) {
      e.announced = true;
      out = {e.seq, 0, e.cid, e.token};
      return true;
    }
  }
  // With the default peer limit 2 and maxIssued 4, at most two IDs are active, sequence 0
  // included, so one NEW_CONNECTION_ID goes out.
  if (activeCount() >= std::min<uint64_t>(peerLimit_, maxIssued_)) return false;
  Entry& e = make();
  e.announced = true;
  out = {e.seq, 0, e.cid, e.token};
  return true;
}

void LocalCids::onNewCidLost(uint64_t seq) {
  for (Entry& e : issued_)
    if (e.seq == seq && !e.retired) e.announced = false;
}

TransportError LocalCids::onRetire(uint64_t seq, std::span<const uint8_t> packetDcid) {
  // A sequence never issued is an error; one issued and already forgotten passes with NoError.
  if (seq >= nextSeq_) return TransportError::ProtocolViolation;
  for (Entry& e : issued_) {
    if (e.seq != seq) continue;
    // Retiring the ID the frame itself arrived on is not allowed.
    if (sameBytes(e.cid.span(), packetDcid)) return TransportError::ProtocolViolation;
    e.retired = true;
  }
  // Forget the oldest retired IDs beyond a few.
  size_t retired = issued_.size() - activeCount();
  for (auto it = issued_.begin(); retired > kRetiredKept && it != issued_.end();) {
    if (it->retired) {
      it = issued_.erase(it);
      --retired;
    } else {
      ++it;
    }
  }
  return TransportError::NoError;
}

bool LocalCids::isLocal(std::span<const uint8_t> dcid) const {
  for (const Entry& e : issued_)
    if (sameBytes(e.cid.span(), dcid)) return true;
  return false;
}

}  // namespace ovry::quic
