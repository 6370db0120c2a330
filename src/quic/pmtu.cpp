/*
 * Runs the path-MTU search as a small state machine. The constructor picks Disabled or Base, start
 * opens the search at the ceiling, and probeDue, the onProbe callbacks and nextStep then narrow a
 * bracket between current_ (confirmed) and high_ (not yet known to fail). A four-slot ring of sent
 * probes lets late acks and losses still be matched after the search has moved on. A search that
 * ends below the ceiling is restarted by probeDue once raiseInterval has passed.
 */
#include "quic/pmtu.h"

#include <algorithm>

namespace ovry::quic {

PmtuDiscovery::PmtuDiscovery(PmtuConfig cfg)
    : cfg_(cfg),
      state_(cfg.enabled && cfg.maxSize > cfg.baseSize ? State::Base : State::Disabled),
      current_(cfg.baseSize),
      ceiling_(std::max(cfg.maxSize, cfg.baseSize)),
      high_(ceiling_) {
  if (cfg_.maxProbes < 1) cfg_.maxProbes = 1;
  if (cfg_.granularity < 1) cfg_.granularity = 1;
}

void PmtuDiscovery::setPeerMaxUdpPayload(uint64_t size) {
  // Only a lower peer limit matters, and it is never taken below current_, so a confirmed size is
  // never withdrawn. The zero time handed to nextStep keeps it from arming the raise timer.
  if (size >= ceiling_) return;
  ceiling_ = std::max<size_t>(static_cast<size_t>(size), current_);
  high_ = std::min(high_, ceiling_);
  if (state_ == State::Searching && candidate_ > high_) nextStep(TimePoint{});
}

void PmtuDiscovery::start(TimePoint now) {
  if (state_ != State::Base) return;
  state_ = State::Searching;
  // The ceiling first: on most paths that one probe ends the search.
  candidate_ = high_;
  attempts_ = 0;
  // When the ceiling is already at or below current_, this ends the search at once.
  if (high_ <= current_) nextStep(now);
}

size_t PmtuDiscovery::probeDue(TimePoint now, Duration probeTimeout) {
  // raiseAt_ stays zero while no new search is scheduled, and is cleared here so the restart
  // happens once.
  if (state_ == State::SearchComplete && raiseAt_ != TimePoint{} && now >= raiseAt_) {
    raiseAt_ = {};
    state_ = State::Searching;
    high_ = ceiling_;
    candidate_ = high_;
    attempts_ = 0;
  }
  if (state_ != State::Searching) return 0;
  if (inFlight_) {
    // An unanswered probe within its timeout blocks the next one, so at most one probe is in
    // flight.
    if (now - probeSentAt_ < probeTimeout) return 0;
    onProbeLost(inFlightPn_, now);
    if (state_ != State::Searching) return 0;
  }
  return candidate_;
}

void PmtuDiscovery::onProbeSent(uint64_t pn, size_t size, TimePoint now) {
  inFlight_ = true;
  inFlightPn_ = pn;
  probeSentAt_ = now;
  recent_[recentNext_] = Probe{pn, size, false};
  recentNext_ = (recentNext_ + 1) % recent_.size();
  ++probesSent_;
}

PmtuDiscovery::Probe* PmtuDiscovery::findProbe(uint64_t pn) {
  for (Probe& p : recent_)
    if (p.pn == pn && p.size != 0) return &p;
  return nullptr;
}

bool PmtuDiscovery::isProbe(uint64_t pn) const { return const_cast<PmtuDiscovery*>(this)->findProbe(pn) != nullptr; }

bool PmtuDiscovery::onProbeAcked(uint64_t pn, TimePoint now) {
  Probe* p = findProbe(pn);
  if (!p) return false;
  const size_t size = p->size;
  p->size = 0;
  if (inFlight_ && inFlightPn_ == pn) inFlight_ = false;
  // A late ack of a size at or below current_ changes nothing, and false keeps the caller from
  // resizing.
  if (size <= current_) return false;
  current_ = size;
  if (high_ < current_) high_ = current_;
  if (state_ == State::Searching) {
    if (candidate_ <= current_) {
      attempts_ = 0;
      nextStep(now);
    }
  }
  return true;
}

void PmtuDiscovery::onProbeLost(uint64_t pn, TimePoint now) {
  Probe* p = findProbe(pn);
  if (!p) return;
  if (inFlight_ && inFlightPn_ == pn) inFlight_ = false;
  // Our own time-out and the loss detector may both report it: count once.
  if (p->lossCounted) return;
  p->lossCounted = true;
  if (state_ != State::Searching || p->size != candidate_) return;
  if (++attempts_ >= cfg_.maxProbes) failCandidate(now);
}

void PmtuDiscovery::onProbeTooBig(uint64_t pn, TimePoint now) {
  Probe* p = findProbe(pn);
  if (!p) return;
  if (inFlight_ && inFlightPn_ == pn) inFlight_ = false;
  // Still known as a probe, so that its loss report later stays away from
  // the controller, but with its loss already counted.
  p->lossCounted = true;
  if (state_ != State::Searching || p->size != candidate_) return;
  failCandidate(now);
}

void PmtuDiscovery::failCandidate(TimePoint now) {
  // Example: current_ 1280 and candidate 1452 fails, so high_ becomes 1451 and nextStep picks
  // 1366.
  high_ = candidate_ - 1;
  attempts_ = 0;
  nextStep(now);
}

void PmtuDiscovery::nextStep(TimePoint now) {
  if (high_ <= current_ || high_ - current_ < cfg_.granularity) {
    state_ = State::SearchComplete;
    candidate_ = 0;
    raiseAt_ = current_ < ceiling_ && now != TimePoint{} ? now + cfg_.raiseInterval : TimePoint{};
    return;
  }
  // Midpoint rounded up: (1451 - 1280 + 1) / 2 = 86, giving 1366. A gap of 171 is not below a
  // granularity of 16, so the search goes on.
  candidate_ = current_ + (high_ - current_ + 1) / 2;
}

}  // namespace ovry::quic
