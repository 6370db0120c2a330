#pragma once
// Path-MTU discovery in the packetization layer (RFC 8899): the connection
// starts with datagrams every path carries and probes, with padded PING
// packets, for how much larger they may be. The size only ever rises.
//
// The search first tries the ceiling (most paths carry it, so one probe
// settles them) and otherwise bisects between the largest confirmed size and
// the largest size not yet known to fail. A size counts as failed once
// maxProbes probes of it were lost. A lost probe is no congestion signal:
// the connection takes probes out of the loss report it hands the
// controller (isProbe).

#include <array>
#include <cstddef>
#include <cstdint>

#include "quic/types.h"

namespace ovry::quic {

struct PmtuConfig {
  bool enabled = true;
  // UDP payload every path must carry; what the connection starts with.
  size_t baseSize = 1280;
  // The most we probe for: an Ethernet MTU less IPv6 and UDP headers.
  size_t maxSize = 1452;
  // Attempts per size before it counts as too large (MAX_PROBES).
  int maxProbes = 3;
  // The search ends once the bracket is narrower than this.
  size_t granularity = 16;
  // After a search that stopped below the ceiling, search again this much
  // later: a path's MTU can grow (PMTU_RAISE_TIMER).
  Duration raiseInterval = std::chrono::minutes(10);
};

class PmtuDiscovery {
 public:
  enum class State : uint8_t { Disabled, Base, Searching, SearchComplete };

  explicit PmtuDiscovery(PmtuConfig cfg = {});

  // The confirmed datagram size: what packets may use.
  size_t current() const { return current_; }
  State state() const { return state_; }
  const PmtuConfig& config() const { return cfg_; }

  // The server's max_udp_payload_size caps the search.
  void setPeerMaxUdpPayload(uint64_t size);
  // Probing may begin (the handshake is confirmed).
  void start(TimePoint now);

  // Size of the probe that should go now, 0 for none. A probe still
  // unanswered after `probeTimeout` counts as lost here, so a probe the
  // loss detector stopped tracking cannot stall the search.
  size_t probeDue(TimePoint now, Duration probeTimeout);
  // A probe of `size` bytes left as packet `pn`.
  void onProbeSent(uint64_t pn, size_t size, TimePoint now);
  // Whether `pn` is one of our recent probes (so the caller can keep its
  // loss from the congestion controller and report its fate here).
  bool isProbe(uint64_t pn) const;
  // A probe was acknowledged. True when current() rose.
  bool onProbeAcked(uint64_t pn, TimePoint now);
  // A probe was declared lost.
  void onProbeLost(uint64_t pn, TimePoint now);
  // This host refused to send the probe (larger than its interface allows):
  // its size fails at once.
  void onProbeTooBig(uint64_t pn, TimePoint now);

  // Figures for tests and logs.
  size_t probesSent() const { return probesSent_; }
  size_t candidate() const { return candidate_; }
  size_t searchHigh() const { return high_; }

 private:
  struct Probe {
    uint64_t pn = UINT64_MAX;
    size_t size = 0;  // 0: slot unused or answered
    bool lossCounted = false;
  };

  Probe* findProbe(uint64_t pn);
  void failCandidate(TimePoint now);
  // Ends the search when the bracket is narrow enough, else picks the next size.
  void nextStep(TimePoint now);

  PmtuConfig cfg_;
  State state_;
  size_t current_;
  size_t ceiling_;     // cfg maxSize, capped by the peer
  size_t high_;        // largest size not known to fail
  size_t candidate_ = 0;
  int attempts_ = 0;   // probes of candidate_ lost so far
  bool inFlight_ = false;
  uint64_t inFlightPn_ = 0;
  TimePoint probeSentAt_{};
  TimePoint raiseAt_{};
  // Late answers to probes already given up on still count.
  std::array<Probe, 4> recent_{};
  size_t recentNext_ = 0;
  size_t probesSent_ = 0;
};

}  // namespace ovry::quic
