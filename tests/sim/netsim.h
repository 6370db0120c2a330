#pragma once
// A small discrete-event network simulator for congestion controllers: senders
// that drive a controller the way the QUIC transport does (sent, acked and lost
// callbacks, pacing, window), one bottleneck link with a FIFO buffer, random
// loss with a fixed seed, and receivers that acknowledge every second packet
// or after 25 ms. Deterministic: the same configuration gives the same run.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "congestion/congestion_controller.h"

namespace ovry::sim {

using congestion::ByteCount;
using congestion::Duration;
using congestion::PacketNumber;
using congestion::TimePoint;

// Simulated time starts well after the steady clock's epoch, which the
// controllers read as "unset".
inline constexpr TimePoint simStart = TimePoint{} + std::chrono::seconds(1000);

class EventLoop final : public congestion::Clock {
 public:
  TimePoint now() const override { return now_; }
  void at(TimePoint when, std::function<void()> fn);
  // Runs events up to and including `until`, then sets the time to it.
  void runUntil(TimePoint until);

 private:
  struct Event {
    TimePoint when;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Event& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  TimePoint now_ = simStart;
  std::uint64_t seq_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
};

struct Packet {
  int flow = 0;
  PacketNumber number = 0;
  ByteCount size = 0;
};

struct LinkConfig {
  double rateBitsPerSecond = 100e6;
  Duration oneWayDelay = std::chrono::milliseconds(20);  // each direction
  ByteCount bufferBytes = 500'000;
  double lossRate = 0;  // random loss on entry, independent of the queue
  std::uint64_t seed = 1;
};

// The bottleneck: random loss, tail-drop FIFO, serialisation at the rate,
// then the forward propagation delay.
class Link {
 public:
  Link(EventLoop& loop, LinkConfig config, std::function<void(const Packet&)> deliver);
  void send(const Packet& p);
  ByteCount queuedBytes() const { return queuedBytes_; }
  Duration queueDelay() const;
  const LinkConfig& config() const { return config_; }
  std::uint64_t tailDrops() const { return tailDrops_; }
  std::uint64_t randomDrops() const { return randomDrops_; }
  // Sees the queueing delay each accepted packet will wait.
  std::function<void(Duration)> onEnqueue;

 private:
  void startNext();
  EventLoop& loop_;
  LinkConfig config_;
  std::function<void(const Packet&)> deliver_;
  std::deque<Packet> queue_;
  ByteCount queuedBytes_ = 0;  // waiting, not counting the one on the wire
  bool busy_ = false;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::uint64_t tailDrops_ = 0;
  std::uint64_t randomDrops_ = 0;
};

// RTT estimation as a QUIC transport does it (RFC 9002 section 5).
class RttStats final : public congestion::RTTStatsProvider {
 public:
  Duration SmoothedRTT() const override { return smoothed_; }
  Duration MinRTT() const override { return min_; }
  Duration latest() const { return latest_; }
  Duration rttVar() const { return rttVar_; }
  void update(Duration sample, Duration ackDelay);

 private:
  Duration latest_{0}, smoothed_{0}, min_{0}, rttVar_{0};
};

struct AckFrame {
  std::vector<PacketNumber> newlyReceived;  // ascending
  PacketNumber largest = -1;
  Duration ackDelay{0};
};

class Receiver {
 public:
  static constexpr Duration maxAckDelay = std::chrono::milliseconds(25);
  Receiver(EventLoop& loop, std::function<void(AckFrame)> sendAck) : loop_(loop), sendAck_(std::move(sendAck)) {}
  void onPacket(const Packet& p);
  ByteCount receivedBytes() const { return receivedBytes_; }

 private:
  void ack();
  EventLoop& loop_;
  std::function<void(AckFrame)> sendAck_;
  std::vector<PacketNumber> pending_;
  TimePoint largestReceivedAt;
  PacketNumber largest_ = -1;
  std::uint64_t timerGeneration_ = 0;
  ByteCount receivedBytes_ = 0;
};

class Sender {
 public:
  static constexpr ByteCount packetSize = 1280;
  Sender(EventLoop& loop, int flow, std::unique_ptr<congestion::CongestionController> cc,
         std::function<void(const Packet&)> transmit);
  // appRateBitsPerSecond 0: an endless backlog; otherwise the application
  // hands over data at that rate and holds at most ten packets' worth back.
  void start(double appRateBitsPerSecond = 0);
  void onAck(const AckFrame& ack);

  congestion::CongestionController& controller() { return *cc_; }
  const RttStats& rtt() const { return rtt_; }
  ByteCount bytesInFlight() const { return bytesInFlight_; }
  ByteCount sentBytes() const { return sentBytes_; }
  ByteCount lostBytes() const { return lostBytes_; }
  // Called after every congestion event (for observers such as mode logs).
  std::function<void()> afterEvent;

 private:
  struct Sent {
    PacketNumber number;
    TimePoint time;
    ByteCount size;
    bool done;  // acknowledged or declared lost
  };
  void trySend();
  bool appAllows();
  void sendPacket();
  void detectLosses(std::vector<congestion::LostPacketInfo>& lost);
  void armLossTimer();
  void onLossTimer(std::uint64_t generation);
  void armPto();
  void onPto(std::uint64_t generation);
  Duration lossDelay() const;

  EventLoop& loop_;
  int flow_;
  std::unique_ptr<congestion::CongestionController> cc_;
  std::function<void(const Packet&)> transmit_;
  RttStats rtt_;
  std::deque<Sent> sent_;
  PacketNumber nextNumber_ = 0;
  PacketNumber largestAcked_ = -1;
  ByteCount bytesInFlight_ = 0;
  ByteCount sentBytes_ = 0;
  ByteCount lostBytes_ = 0;
  bool sendScheduled_ = false;
  bool appScheduled_ = false;
  double appRate_ = 0;
  double appTokens_ = 0;  // bytes the application has handed over, unsent
  TimePoint appRefilled_;
  std::uint64_t lossTimerGeneration_ = 0;
  std::uint64_t ptoGeneration_ = 0;
  int ptoCount_ = 0;
  std::vector<congestion::AckedPacketInfo> ackedScratch_;
  std::vector<congestion::LostPacketInfo> lostScratch_;
};

// ---- scenarios -----------------------------------------------------------

struct FlowConfig {
  std::string name;
  // Builds the controller; the loop is the clock to give it.
  std::function<std::unique_ptr<congestion::CongestionController>(EventLoop&)> makeController;
  Duration startAt{0};
  double appRateBitsPerSecond = 0;  // 0: always has data
};

struct ScenarioConfig {
  std::string name;
  LinkConfig link;
  std::vector<FlowConfig> flows;
  Duration duration = std::chrono::seconds(10);
  Duration sampleInterval = std::chrono::milliseconds(100);
  // Extra per-flow column for the CSV and the result (e.g. BBR's mode).
  std::function<int(congestion::CongestionController&)> modeOf;
};

struct Sample {
  double t;  // seconds since the start
  int flow;
  double sendMbps, goodputMbps;
  ByteCount cwnd;
  double srttMs, latestRttMs, queueDelayMs;
  int mode;
};

struct ModeChange {
  double t;
  int flow;
  int mode;
};

struct ScenarioResult {
  std::vector<Sample> samples;
  std::vector<ModeChange> modeChanges;
  std::vector<double> queueDelayMsAtEnqueue;  // with the enqueue time in seconds
  std::vector<double> queueDelayTimes;
  std::uint64_t tailDrops = 0, randomDrops = 0;
  // Averages over [from, to) seconds.
  double goodputMbps(int flow, double from, double to) const;
  double sendMbps(int flow, double from, double to) const;
  double meanQueueDelayMs(double from, double to) const;
  double maxQueueDelayMs(double from, double to) const;
  std::optional<double> firstTimeInMode(int flow, int mode, double after = 0) const;
};

ScenarioResult runScenario(const ScenarioConfig& config);

// Writes the samples as CSV ("t,flow,send_mbps,goodput_mbps,cwnd_kb,srtt_ms,
// latest_rtt_ms,queue_ms,mode") into dir/<name>.csv.
bool writeCsv(const ScenarioResult& result, const std::string& dir, const std::string& name);

}  // namespace ovry::sim
