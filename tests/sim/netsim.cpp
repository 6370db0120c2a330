/*
 * Implements the simulator. The event loop orders events by time, then by scheduling sequence. The
 * link drops, queues, serialises and delays packets. Receivers batch acknowledgements, and senders
 * feed a congestion controller with sent, acked and lost events. runScenario wires them into a
 * loop: a sender transmits into the shared link, the link delivers by flow index to that flow's
 * receiver, and each acknowledgement returns to the sender's onAck after a fixed one-way delay.
 * Timers are never cancelled; each timer kind bumps a generation counter, and stale firings return
 * early. Sampling reschedules itself every interval until runUntil stops at the scenario's end.
 */
#include "netsim.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace ovry::sim {

using namespace std::chrono_literals;

void EventLoop::at(TimePoint when, std::function<void()> fn) {
  // A time in the past is clamped to now, so simulated time never runs backwards; seq_ makes
  // events at the same instant run in the order they were scheduled.
  queue_.push(Event{std::max(when, now_), seq_++, std::move(fn)});
}

void EventLoop::runUntil(TimePoint until) {
  while (!queue_.empty() && queue_.top().when <= until) {
    // The handler may schedule more events, so take it out first.
    Event e = std::move(const_cast<Event&>(queue_.top()));
    queue_.pop();
    now_ = e.when;
    e.fn();
  }
  // Time advances to `until` even when no event lies there, so later at() calls relative to now()
  // start from it.
  now_ = until;
}

// ---- link ------------------------------------------------------------------

Link::Link(EventLoop& loop, LinkConfig config, std::function<void(const Packet&)> deliver)
    : loop_(loop), config_(config), deliver_(std::move(deliver)), rng_(config.seed) {}

Duration Link::queueDelay() const {
  // Waiting bytes times 8 over the rate, in nanosecond ticks: a full 500,000-byte buffer at 100
  // Mbit/s gives 500000 × 8e9 / 1e8 = 40,000,000 ns, i.e. 40 ms; the packet on the wire is not
  // counted.
  return Duration(static_cast<std::int64_t>(static_cast<double>(queuedBytes_) * 8e9 / config_.rateBitsPerSecond));
}

void Link::send(const Packet& p) {
  // Random loss is decided before the buffer check, so such packets never take buffer space or
  // count as tail drops; with lossRate 0 no random number is drawn.
  if (config_.lossRate > 0 && uniform_(rng_) < config_.lossRate) {
    ++randomDrops_;
    return;
  }
  // Only waiting bytes are compared, so the buffer plus the packet being serialised can be held at
  // once.
  if (queuedBytes_ + p.size > config_.bufferBytes) {
    ++tailDrops_;
    return;
  }
  // Computed before this packet is added: the wait behind the packets already queued.
  if (onEnqueue) onEnqueue(queueDelay());
  queue_.push_back(p);
  queuedBytes_ += p.size;
  // When busy, the completion of the current packet pulls the next one.
  if (!busy_) startNext();
}

void Link::startNext() {
  if (queue_.empty()) {
    busy_ = false;
    return;
  }
  busy_ = true;
  const Packet p = queue_.front();
  queue_.pop_front();
  // Bytes leave the waiting count when serialisation starts, matching queuedBytes_'s meaning.
  queuedBytes_ -= p.size;
  // For example, 1280 bytes at 100 Mbit/s take 1280 × 8e9 / 1e8 = 102,400 ns.
  const Duration serialisation(
      static_cast<std::int64_t>(static_cast<double>(p.size) * 8e9 / config_.rateBitsPerSecond));
  // Once serialised, the packet is delivered after the propagation delay while the next one starts
  // at once, so packets pipeline on the wire and arrive in send order.
  loop_.at(loop_.now() + serialisation, [this, p] {
    loop_.at(loop_.now() + config_.oneWayDelay, [this, p] { deliver_(p); });
    startNext();
  });
}

// ---- RTT -------------------------------------------------------------------

void RttStats::update(Duration sample, Duration ackDelay) {
  if (sample <= Duration::zero()) return;
  latest_ = sample;
  // A zero min_ means unset; the minimum uses the raw sample, never the ack-delay-adjusted one.
  if (min_ == Duration::zero() || sample < min_) min_ = sample;
  if (smoothed_ == Duration::zero()) {
    smoothed_ = sample;
    // First sample: 40 ms gives smoothed 40 ms and variation 20 ms.
    rttVar_ = sample / 2;
    return;
  }
  Duration adjusted = sample;
  // The ack delay is subtracted only when the result stays at or above the minimum RTT.
  if (sample >= min_ + ackDelay) adjusted = sample - ackDelay;
  const Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  // The variation uses the old smoothed value, so it must be updated first: smoothed 40 ms, var 20
  // ms, adjusted 48 ms gives var (60+8)/4 = 17 ms, then smoothed (280+48)/8 = 41 ms.
  rttVar_ = (rttVar_ * 3 + diff) / 4;
  smoothed_ = (smoothed_ * 7 + adjusted) / 8;
}

// ---- receiver --------------------------------------------------------------

void Receiver::onPacket(const Packet& p) {
  receivedBytes_ += p.size;
  // No gap on the first packet; any number other than the successor of the largest, including a
  // late lower one, forces an immediate ack.
  const bool gap = largest_ >= 0 && p.number != largest_ + 1;
  if (p.number > largest_) {
    largest_ = p.number;
    largestReceivedAt = loop_.now();
  }
  pending_.push_back(p.number);
  // Every second packet, or at once when a gap shows a loss.
  if (pending_.size() >= 2 || gap) {
    ack();
    return;
  }
  // Each packet that does not ack starts a fresh timer; only the newest generation may fire, and
  // ack() bumps the generation too, killing timers already queued.
  const std::uint64_t generation = ++timerGeneration_;
  loop_.at(loop_.now() + maxAckDelay, [this, generation] {
    if (generation == timerGeneration_ && !pending_.empty()) ack();
  });
}

void Receiver::ack() {
  ++timerGeneration_;
  AckFrame f;
  // The swap hands the batch to the frame and leaves pending_ empty for the next one.
  f.newlyReceived.swap(pending_);
  std::sort(f.newlyReceived.begin(), f.newlyReceived.end());
  f.largest = largest_;
  // Measured from the arrival of the largest packet, not of the oldest pending one.
  f.ackDelay = loop_.now() - largestReceivedAt;
  sendAck_(std::move(f));
}

// ---- sender ----------------------------------------------------------------

Sender::Sender(EventLoop& loop, int flow, std::unique_ptr<congestion::CongestionController> cc,
               std::function<void(const Packet&)> transmit)
    : loop_(loop), flow_(flow), cc_(std::move(cc)), transmit_(std::move(transmit)) {
  // The controller reads RTT from rtt_, which lives as long as this sender, which owns cc_.
  cc_->SetRTTStatsProvider(&rtt_);
}

void Sender::start(double appRateBitsPerSecond) {
  appRate_ = appRateBitsPerSecond;
  // Two packets of tokens at the start let the first sends go out immediately.
  appTokens_ = 2 * packetSize;
  appRefilled_ = loop_.now();
  trySend();
}

bool Sender::appAllows() {
  if (appRate_ <= 0) return true;
  const double elapsed = std::chrono::duration<double>(loop_.now() - appRefilled_).count();
  appRefilled_ = loop_.now();
  // Tokens refill at the rate in bytes per second, capped at ten packets (12,800 bytes); at 90
  // Mbit/s one millisecond adds 11,250 bytes.
  appTokens_ = std::min(appTokens_ + appRate_ / 8 * elapsed, 10.0 * packetSize);
  if (appTokens_ >= packetSize) return true;
  // At most one wake-up is outstanding.
  if (!appScheduled_) {
    appScheduled_ = true;
    // For example, with 0 tokens at 90 Mbit/s the wait is 1280 × 8 / 90e6 ≈ 113.8 µs; the extra
    // nanosecond makes up for the truncating cast so the refill reaches a full packet.
    const double wait = (static_cast<double>(packetSize) - appTokens_) * 8 / appRate_;
    loop_.at(loop_.now() + Duration(static_cast<std::int64_t>(wait * 1e9) + 1), [this] {
      appScheduled_ = false;
      trySend();
    });
  }
  return false;
}

void Sender::trySend() {
  // appAllows is only evaluated once the window allows; it refills but never spends tokens, and
  // sendPacket spends them.
  while (cc_->CanSend(bytesInFlight_) && appAllows()) {
    if (!cc_->HasPacingBudget(loop_.now())) {
      if (!sendScheduled_) {
        sendScheduled_ = true;
        // TimeUntilSend gives an absolute time; one not in the future becomes 1 µs ahead so the
        // loop cannot spin at the same instant.
        TimePoint when = cc_->TimeUntilSend(bytesInFlight_);
        if (when <= loop_.now()) when = loop_.now() + 1us;
        loop_.at(when, [this] {
          sendScheduled_ = false;
          trySend();
        });
      }
      return;
    }
    sendPacket();
  }
}

void Sender::sendPacket() {
  if (appRate_ > 0) appTokens_ -= packetSize;
  const PacketNumber pn = nextNumber_++;
  bytesInFlight_ += packetSize;
  // The controller is told after in-flight already includes this packet.
  cc_->OnPacketSent(loop_.now(), bytesInFlight_, pn, packetSize, true);
  // Numbers are consecutive, so sent_ stays contiguous from its front, which onAck's index lookup
  // relies on.
  sent_.push_back(Sent{pn, loop_.now(), packetSize, false});
  sentBytes_ += packetSize;
  transmit_(Packet{flow_, pn, packetSize});
  armPto();
}

Duration Sender::lossDelay() const {
  const Duration base = std::max(rtt_.latest(), rtt_.SmoothedRTT());
  // 9/8 of the larger of latest and smoothed RTT, at least 1 ms: 40 ms gives 45 ms; with no sample
  // yet it is 1 ms.
  return std::max<Duration>(base * 9 / 8, 1ms);
}

void Sender::detectLosses(std::vector<congestion::LostPacketInfo>& lost) {
  // Nothing can be declared lost before the first ack.
  if (largestAcked_ < 0) return;
  const TimePoint lostBefore = loop_.now() - lossDelay();
  for (Sent& s : sent_) {
    // Only packets below the largest acked are candidates.
    if (s.number >= largestAcked_) break;
    if (s.done) continue;
    // With largest acked 10, packet 7 is lost by count; packet 8 only once it was sent at least
    // lossDelay ago.
    if (largestAcked_ - s.number >= 3 || s.time <= lostBefore) {
      s.done = true;
      bytesInFlight_ -= s.size;
      lostBytes_ += s.size;
      lost.push_back({s.number, s.size});
    }
  }
}

void Sender::onAck(const AckFrame& ack) {
  // In-flight before this ack, passed to the controller as the pre-event value.
  const ByteCount prior = bytesInFlight_;
  ackedScratch_.clear();
  lostScratch_.clear();
  bool largestNewlyAcked = false;
  TimePoint largestSentTime;
  for (PacketNumber pn : ack.newlyReceived) {
    // Numbers below the front were already resolved and popped.
    if (sent_.empty() || pn < sent_.front().number) continue;
    // Front 100 and pn 103 give index 3.
    const auto index = static_cast<std::size_t>(pn - sent_.front().number);
    if (index >= sent_.size()) continue;
    Sent& s = sent_[index];
    // Duplicates are skipped, so each packet is acked or lost only once.
    if (s.done) continue;
    s.done = true;
    bytesInFlight_ -= s.size;
    ackedScratch_.push_back({pn, s.size});
    if (pn == ack.largest) {
      largestNewlyAcked = true;
      largestSentTime = s.time;
    }
  }
  largestAcked_ = std::max(largestAcked_, ack.largest);
  // The receiver's reported delay is capped at its 25 ms maximum.
  if (largestNewlyAcked) rtt_.update(loop_.now() - largestSentTime, std::min(ack.ackDelay, Receiver::maxAckDelay));
  for (const auto& a : ackedScratch_) cc_->OnPacketAcked(a.packetNumber, a.bytesAcked, prior, loop_.now());
  // Order kept: per-packet acks, then the slow-start check, then loss detection, then one
  // aggregate congestion event.
  if (largestNewlyAcked) cc_->MaybeExitSlowStart();
  detectLosses(lostScratch_);
  if (!ackedScratch_.empty() || !lostScratch_.empty()) {
    cc_->OnCongestionEventEx(prior, loop_.now(), ackedScratch_, lostScratch_);
    if (afterEvent) afterEvent();
  }
  // Any newly acked packet resets the PTO backoff.
  if (!ackedScratch_.empty()) ptoCount_ = 0;
  while (!sent_.empty() && sent_.front().done) sent_.pop_front();
  armLossTimer();
  armPto();
  trySend();
}

void Sender::armLossTimer() {
  // The bump cancels the previous loss timer even when no new one is armed.
  const std::uint64_t generation = ++lossTimerGeneration_;
  for (const Sent& s : sent_) {
    // One timer for the oldest unresolved packet below largest acked suffices, since later packets
    // expire later; a past deadline is clamped to now by at().
    if (s.number >= largestAcked_) return;
    if (s.done) continue;
    loop_.at(s.time + lossDelay(), [this, generation] { onLossTimer(generation); });
    return;
  }
}

void Sender::onLossTimer(std::uint64_t generation) {
  if (generation != lossTimerGeneration_) return;
  const ByteCount prior = bytesInFlight_;
  lostScratch_.clear();
  detectLosses(lostScratch_);
  if (!lostScratch_.empty()) {
    // A loss-only event with no acks.
    cc_->OnCongestionEventEx(prior, loop_.now(), {}, lostScratch_);
    if (afterEvent) afterEvent();
  }
  while (!sent_.empty() && sent_.front().done) sent_.pop_front();
  armLossTimer();
  trySend();
}

void Sender::armPto() {
  const std::uint64_t generation = ++ptoGeneration_;
  // With nothing in flight, the bump alone cancels the PTO.
  if (bytesInFlight_ == 0) return;
  TimePoint lastSent;
  // The PTO counts from the newest unresolved send.
  for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
    if (!it->done) {
      lastSent = it->time;
      break;
    }
  }
  // 1 s before any RTT sample; otherwise srtt 40 ms and variation 5 ms give 40 + 20 + 25 = 85 ms.
  Duration pto = rtt_.SmoothedRTT() == Duration::zero()
                     ? Duration(1s)
                     : rtt_.SmoothedRTT() + std::max<Duration>(rtt_.rttVar() * 4, 1ms) + Receiver::maxAckDelay;
  // Doubles per consecutive PTO, at most 1024 times.
  pto *= (1 << std::min(ptoCount_, 10));
  loop_.at(lastSent + pto, [this, generation] { onPto(generation); });
}

void Sender::onPto(std::uint64_t generation) {
  if (generation != ptoGeneration_) return;
  // Raised before the probes, so the armPto inside sendPacket already uses the doubled timeout.
  ++ptoCount_;
  // Probes go regardless of the window, as a transport's PTO probes do.
  sendPacket();
  // Each probe is a new packet number; nothing is retransmitted.
  sendPacket();
}

// ---- scenarios -------------------------------------------------------------

namespace {
// Seconds since simStart, so the first sample at 100 ms reports 0.1.
double seconds(TimePoint t) { return std::chrono::duration<double>(t - simStart).count(); }
double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

ScenarioResult runScenario(const ScenarioConfig& config) {
  EventLoop loop;
  ScenarioResult result;
  const std::size_t n = config.flows.size();
  std::vector<std::unique_ptr<Receiver>> receivers(n);
  std::vector<std::unique_ptr<Sender>> senders(n);
  // The lambdas capture locals by reference; this holds because runUntil finishes before the
  // function returns. receivers is filled below before any event runs.
  Link link(loop, config.link, [&](const Packet& p) { receivers[static_cast<std::size_t>(p.flow)]->onPacket(p); });
  link.onEnqueue = [&](Duration d) {
    result.queueDelayTimes.push_back(seconds(loop.now()));
    result.queueDelayMsAtEnqueue.push_back(millis(d));
  };
  std::vector<int> lastMode(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    receivers[i] = std::make_unique<Receiver>(loop, [&, i](AckFrame f) {
      // Acks return after a fixed one-way delay, outside the bottleneck, so the reverse path never
      // queues or drops.
      loop.at(loop.now() + config.link.oneWayDelay, [&, i, f = std::move(f)] { senders[i]->onAck(f); });
    });
    senders[i] = std::make_unique<Sender>(loop, static_cast<int>(i), config.flows[i].makeController(loop),
                                          [&](const Packet& p) { link.send(p); });
    if (config.modeOf) {
      // Records only transitions; lastMode starts at -1, so a controller reporting -1 never logs a
      // change.
      auto observe = [&, i] {
        const int m = config.modeOf(senders[i]->controller());
        if (m != lastMode[i]) {
          lastMode[i] = m;
          result.modeChanges.push_back({seconds(loop.now()), static_cast<int>(i), m});
        }
      };
      // Records the starting mode at time 0, before any event.
      observe();
      senders[i]->afterEvent = observe;
    }
    loop.at(simStart + config.flows[i].startAt, [&, i] { senders[i]->start(config.flows[i].appRateBitsPerSecond); });
  }

  // Counters from the previous sample, so each sample reports the change over one interval.
  std::vector<ByteCount> lastSent(n, 0), lastReceived(n, 0);
  const double intervalSeconds = std::chrono::duration<double>(config.sampleInterval).count();
  std::function<void()> sample = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      Sender& s = *senders[i];
      const ByteCount sent = s.sentBytes(), received = receivers[i]->receivedBytes();
      Sample smp{};
      smp.t = seconds(loop.now());
      smp.flow = static_cast<int>(i);
      // 1,250,000 bytes in a 100 ms interval give 1,250,000 × 8 / 0.1 / 1e6 = 100 Mbit/s.
      smp.sendMbps = static_cast<double>(sent - lastSent[i]) * 8 / intervalSeconds / 1e6;
      smp.goodputMbps = static_cast<double>(received - lastReceived[i]) * 8 / intervalSeconds / 1e6;
      smp.cwnd = s.controller().GetCongestionWindow();
      smp.srttMs = millis(s.rtt().SmoothedRTT());
      smp.latestRttMs = millis(s.rtt().latest());
      // Link-wide, so every flow's sample at the same tick shows the same value.
      smp.queueDelayMs = millis(link.queueDelay());
      smp.mode = config.modeOf ? config.modeOf(s.controller()) : -1;
      result.samples.push_back(smp);
      lastSent[i] = sent;
      lastReceived[i] = received;
    }
    // Each firing schedules a copy of the function, capturing by reference again.
    loop.at(loop.now() + config.sampleInterval, sample);
  };
  loop.at(simStart + config.sampleInterval, sample);

  // Events at exactly the end time still run.
  loop.runUntil(simStart + config.duration);
  result.tailDrops = link.tailDrops();
  result.randomDrops = link.randomDrops();
  return result;
}

double ScenarioResult::goodputMbps(int flow, double from, double to) const {
  double sum = 0;
  int count = 0;
  for (const Sample& s : samples) {
    // Samples are stamped at the end of their interval, so (from, to], with slack for float error,
    // counts samples 5.1 through 15.0 for 5 to 15 at 100 ms spacing; 0 when none match.
    if (s.flow == flow && s.t > from && s.t <= to + 1e-9) {
      sum += s.goodputMbps;
      ++count;
    }
  }
  return count ? sum / count : 0;
}

double ScenarioResult::sendMbps(int flow, double from, double to) const {
  double sum = 0;
  int count = 0;
  for (const Sample& s : samples) {
    if (s.flow == flow && s.t > from && s.t <= to + 1e-9) {
      sum += s.sendMbps;
      ++count;
    }
  }
  return count ? sum / count : 0;
}

double ScenarioResult::meanQueueDelayMs(double from, double to) const {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < queueDelayTimes.size(); ++i) {
    // Enqueue times within [from, to); 0 when none.
    if (queueDelayTimes[i] >= from && queueDelayTimes[i] < to) {
      sum += queueDelayMsAtEnqueue[i];
      ++count;
    }
  }
  return count ? sum / static_cast<double>(count) : 0;
}

double ScenarioResult::maxQueueDelayMs(double from, double to) const {
  double m = 0;
  for (std::size_t i = 0; i < queueDelayTimes.size(); ++i) {
    if (queueDelayTimes[i] >= from && queueDelayTimes[i] < to) m = std::max(m, queueDelayMsAtEnqueue[i]);
  }
  return m;
}

std::optional<double> ScenarioResult::firstTimeInMode(int flow, int mode, double after) const {
  for (const ModeChange& c : modeChanges) {
    // Changes are appended in time order, so the first match is the earliest at or after `after`.
    if (c.flow == flow && c.mode == mode && c.t >= after) return c.t;
  }
  return std::nullopt;
}

bool writeCsv(const ScenarioResult& result, const std::string& dir, const std::string& name) {
  std::error_code ec;
  // The error is ignored; a failure shows when the file is opened.
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(std::filesystem::path(dir) / (name + ".csv"));
  if (!out) return false;
  out << "t,flow,send_mbps,goodput_mbps,cwnd_kb,srtt_ms,latest_rtt_ms,queue_ms,mode\n";
  char line[256];
  for (const Sample& s : result.samples) {
    std::snprintf(line, sizeof line, "%.3f,%d,%.3f,%.3f,%.1f,%.2f,%.2f,%.2f,%d\n", s.t, s.flow, s.sendMbps,
                  s.goodputMbps, static_cast<double>(s.cwnd) / 1000, s.srttMs, s.latestRttMs, s.queueDelayMs, s.mode);
    out << line;
  }
  // Reports whether every write succeeded.
  return static_cast<bool>(out);
}

}  // namespace ovry::sim
