// The controllers run once per packet on the connection's hot path: after
// warm-up (the sampler's ring has grown to the window) they must not touch
// the heap. This binary counts every operator new to prove it.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "congestion/bbr_sender.h"
#include "congestion/brutal_sender.h"
#include "fakes.h"

namespace {
// Counting is switched on only around the measured run, so warm-up and gtest's own allocations are
// not counted.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request still gets a distinct pointer, because malloc(0) may return null.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Replacing the global operators sends every new and delete in this binary through allocate and
// free, including those made inside the controllers.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ovry::congestion {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeRttStats;

// Drives a controller over a 10 Mbit/s, 40 ms pipe with one acknowledgement
// per packet and one loss in fifty, using only fixed storage.
class FixedPipe {
 public:
  // The controller reads RTTs from this pipe's own stats, fed once per acknowledged packet.
  explicit FixedPipe(CongestionController& cc) : cc_(cc) { cc_.SetRTTStatsProvider(&rtt_); }

  void run(Duration d) {
    const TimePoint end = clock.t + d;
    while (clock.t < end) {
      // Pops due entries from the front of the ring. There are no per-packet heap objects, so the
      // pipe itself adds nothing to the count.
      while (count_ > 0 && ring_[head_].ackAt <= clock.t) {
        const Out o = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --count_;
        const ByteCount prior = inFlight_;
        inFlight_ -= size;
        // Every fiftieth packet number is reported as lost at its ack time instead of
        // acknowledged. Its bytes still leave flight first.
        if (o.number % 50 == 0) {
          LostPacketInfo l{o.number, size};
          cc_.OnCongestionEventEx(prior, clock.t, {}, std::span(&l, 1));
        } else {
          rtt_.addSample(clock.t - o.sent);
          AckedPacketInfo a{o.number, size};
          // The acked path makes the per-ack calls in this order: OnPacketAcked, then
          // MaybeExitSlowStart, then OnCongestionEventEx with the one acked packet.
          cc_.OnPacketAcked(o.number, size, prior, clock.t);
          cc_.MaybeExitSlowStart();
          cc_.OnCongestionEventEx(prior, clock.t, std::span(&a, 1), {});
        }
      }
      // The ring's capacity also caps what is in flight: at most 8192 packets.
      while (count_ < ring_.size() && cc_.CanSend(inFlight_) && cc_.HasPacingBudget(clock.t)) {
        inFlight_ += size;
        cc_.OnPacketSent(clock.t, inFlight_, next_, size, true);
        // Each packet holds the link for 1024 us and is acknowledged 40 ms after it leaves.
        linkFree_ = std::max(clock.t, linkFree_) + 1024us;  // 1280 bytes at 1.25 MB/s
        ring_[(head_ + count_) % ring_.size()] = Out{next_, clock.t, linkFree_ + 40ms};
        ++count_;
        ++next_;
      }
      TimePoint next = end;
      if (count_ > 0) next = std::min(next, ring_[head_].ackAt);
      TimePoint when = cc_.TimeUntilSend(inFlight_);
      // Keeps the clock moving by 100 us when the controller reports a send time already reached
      // but has no budget or window.
      if (when <= clock.t) when = clock.t + 100us;
      clock.t = std::min(next, when);
    }
  }

  PacketNumber packetsSent() const { return next_ - 1; }

  FakeClock clock;
  static constexpr ByteCount size = 1280;

 private:
  struct Out {
    PacketNumber number;
    TimePoint sent;
    TimePoint ackAt;
  };
  CongestionController& cc_;
  FakeRttStats rtt_;
  std::array<Out, 8192> ring_{};
  std::size_t head_ = 0, count_ = 0;
  PacketNumber next_ = 1;
  ByteCount inFlight_ = 0;
  TimePoint linkFree_;
};

// Returns the number of new calls made while the pipe runs for d.
long allocationsDuring(FixedPipe& pipe, Duration d) {
  allocations = 0;
  counting = true;
  pipe.run(d);
  counting = false;
  return allocations.load();
}

TEST(NoAllocation, BbrSteadyStateIncludingProbeRtt) {
  FakeClock clock;
  auto bbr = newBbrSenderForDatagramSize(clock, 1280);
  bbr->seedRandom(1);
  FixedPipe pipe(*bbr);
  // The 3 s warm-up is not counted, so the sampler's ring can grow to the window first.
  pipe.run(3s);
  EXPECT_EQ(allocationsDuring(pipe, 12s), 0);
  EXPECT_GE(bbr->roundTrips(), 100u);
  EXPECT_GT(pipe.packetsSent(), 10000);
}

TEST(NoAllocation, BrutalSteadyState) {
  auto brutal = NewBrutalSender(1'000'000);
  FixedPipe pipe(*brutal);
  // A shorter warm-up than BBR's. The 10 s measured run must still make no allocation.
  pipe.run(1s);
  EXPECT_EQ(allocationsDuring(pipe, 10s), 0);
  EXPECT_GT(pipe.packetsSent(), 8000) << "about 1 MB/s for 11 s";
}

}  // namespace
}  // namespace ovry::congestion
