// Randomised checks (fixed seeds) of the receive and recovery modules
// against simple models: the ACK tracker against a set of packet numbers,
// and a whole lossy transfer through send buffer, sent history, loss
// detection, ACK tracker and receive buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "quic/ack_tracker.h"
#include "quic/loss.h"
#include "quic/stream_buffer.h"

namespace ovry::quic {
namespace {

using namespace std::chrono_literals;
const TimePoint t0 = TimePoint{} + 1000s;

TEST(RecoveryPropertyTest, AckTrackerAgreesWithASetOfPacketNumbers) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    AckTrackerConfig cfg;
    cfg.maxRanges = 16;
    AckTracker t(cfg);
    std::set<uint64_t> seen;
    uint64_t next = 0;
    std::vector<uint8_t> buf(512);
    for (int i = 0; i < 5000; ++i) {
      // Mostly in order, with jumps, reordering and duplicates.
      uint64_t pn;
      int r = static_cast<int>(rng() % 10);
      if (r < 6 || next < 20) {
        pn = next++;
      } else if (r < 8) {
        next += rng() % 5;
        pn = next++;
      } else {
        pn = next - 1 - rng() % std::min<uint64_t>(next, 20);
      }
      const bool dup = seen.count(pn) > 0;
      const bool accepted = t.onPacketReceived(pn, t0, true);
      if (dup) {
        ASSERT_FALSE(accepted) << pn;
      }
      if (accepted) seen.insert(pn);
      // Refused although new: only when older than everything tracked.
      if (!dup && !accepted) {
        ASSERT_FALSE(t.empty());
        ASSERT_LT(pn, t.ranges().back().smallest);
      }
      // Tracked ranges: descending, disjoint, not adjacent, all received.
      auto ranges = t.ranges();
      ASSERT_LE(ranges.size(), cfg.maxRanges);
      for (size_t k = 0; k < ranges.size(); ++k) {
        ASSERT_LE(ranges[k].smallest, ranges[k].largest);
        if (k) {
          ASSERT_LT(ranges[k].largest + 1, ranges[k - 1].smallest);
        }
        for (uint64_t x : {ranges[k].smallest, ranges[k].largest}) ASSERT_TRUE(seen.count(x)) << x;
        // A gap next to a range really is a gap.
        if (ranges[k].smallest > 0 && k + 1 < ranges.size()) {
          ASSERT_FALSE(seen.count(ranges[k].smallest - 1));
        }
      }
      ASSERT_EQ(t.largestReceived(), *seen.rbegin());
      // The encoded ACK describes the same ranges.
      if (i % 50 == 0) {
        size_t n = t.writeAck(buf, t0);
        Frame f;
        FrameError err;
        ASSERT_EQ(parseFrame(std::span(buf.data(), n), f, err), n);
        size_t k = 0;
        for (const AckRange& r : std::get<AckFrame>(f).ranges()) {
          ASSERT_LT(k, ranges.size());
          ASSERT_EQ(r.smallest, ranges[k].smallest);
          ASSERT_EQ(r.largest, ranges[k].largest);
          ++k;
        }
        ASSERT_EQ(k, ranges.size());
      }
    }
  }
}

// Random overlapping pieces in random order, read in random amounts while
// they arrive: the reader sees exactly the original bytes once.
TEST(RecoveryPropertyTest, RecvBufferReassemblesRandomOverlaps) {
  for (uint32_t seed : {5u, 6u, 7u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(100000 + rng() % 50000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    struct Piece {
      size_t off, len;
    };
    std::vector<Piece> pieces;
    for (size_t off = 0; off < data.size();) {
      size_t len = std::min<size_t>(1 + rng() % 3000, data.size() - off);
      pieces.push_back({off, len});
      // Overlapping copies reaching back and ahead.
      if (rng() % 3 == 0) {
        size_t back = std::min<size_t>(off, rng() % 2000);
        pieces.push_back({off - back, std::min(back + len + rng() % 500, data.size() - (off - back))});
      }
      off += len;
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    ChunkPool pool;
    RecvBuffer rb(pool, data.size());
    std::vector<uint8_t> got;
    for (const Piece& p : pieces) {
      const bool fin = p.off + p.len == data.size();
      ASSERT_EQ(rb.write(p.off, std::span(data).subspan(p.off, p.len), fin), TransportError::NoError);
      std::vector<uint8_t> tmp(rng() % 4000);
      size_t n = rb.read(tmp);
      got.insert(got.end(), tmp.begin(), tmp.begin() + n);
    }
    while (rb.readable()) {
      auto v = rb.peek();
      got.insert(got.end(), v.begin(), v.end());
      rb.consume(v.size());
    }
    EXPECT_EQ(got, data);
    EXPECT_TRUE(rb.finished());
    EXPECT_GT(pool.idle(), 0u);
  }
}

// A one-way transfer over a lossy, reordering, duplicating path. The
// sender keeps its data in a SendBuffer and records packets in a
// LossDetector; the receiver reassembles with a RecvBuffer and acknowledges
// with an AckTracker. Whatever the path does, the data arrives intact and
// every byte in flight is accounted for at the end.
class LossyTransfer : public LossObserver {
 public:
  struct Packet {
    TimePoint at;
    uint64_t pn;
    bool ack;
    uint64_t offset = 0;
    std::vector<uint8_t> data;
    bool fin = false;
  };

  LossyTransfer(uint32_t seed, double loss) : rng_(seed), loss_(loss), sb_(pool_), rb_(pool_, 1 << 30) {}

  void onFrameAcked(PnSpace, const SentFrame& f) override {
    if (f.kind == SentFrameKind::Stream) sb_.onAcked(f.offset, f.length, f.fin);
  }
  void onFrameLost(PnSpace, const SentFrame& f) override {
    if (f.kind == SentFrameKind::Stream) {
      sb_.onLost(f.offset, f.length, f.fin);
      ++lostFrames_;
    }
  }

  void run(const std::vector<uint8_t>& payload) {
    sb_.write(payload);
    sb_.finish();
    TimePoint now = t0;
    const TimePoint end = t0 + 600s;
    std::vector<uint8_t> got;
    std::vector<uint8_t> ackBuf(1500);
    const HandshakeStatus hs{true, false, true};
    AckOutcome out;
    while (now < end && !(sb_.allAcked() && rb_.finished())) {
      // Send while the window allows.
      while (loss_det_.bytesInFlight() < 20 * 1200) {
        SendBuffer::Piece p;
        if (!sb_.next(1000, UINT64_MAX, p)) break;
        sendData(now, p);
      }
      // Deliver what is due.
      std::sort(net_.begin(), net_.end(), [](const Packet& a, const Packet& b) { return a.at < b.at; });
      while (!net_.empty() && net_.front().at <= now) {
        Packet pkt = std::move(net_.front());
        net_.pop_front();
        if (pkt.ack) {
          Frame f;
          FrameError err;
          ASSERT_GT(parseFrame(pkt.data, f, err), 0u);
          ASSERT_EQ(loss_det_.onAckReceived(PnSpace::AppData, std::get<AckFrame>(f), now, hs, *this, out),
                    TransportError::NoError);
          checkOutcome(out);
        } else if (tracker_.onPacketReceived(pkt.pn, now, true)) {
          ASSERT_EQ(rb_.write(pkt.offset, pkt.data, pkt.fin), TransportError::NoError);
          std::vector<uint8_t> tmp(rb_.readable());
          rb_.read(tmp);
          got.insert(got.end(), tmp.begin(), tmp.end());
        }
      }
      // The receiver acknowledges.
      if (tracker_.ackNow() || (tracker_.ackDeadline() != TimePoint{} && tracker_.ackDeadline() <= now)) {
        size_t n = tracker_.writeAck(ackBuf, now);
        ASSERT_GT(n, 0u);
        tracker_.onAckSent();
        transmit(Packet{now, 0, true, 0, std::vector<uint8_t>(ackBuf.begin(), ackBuf.begin() + n)});
      }
      // The sender's timer.
      LossTimer timer = loss_det_.timer(now, hs);
      if (timer.kind != TimerKind::None && timer.deadline <= now) {
        TimeoutOutcome to = loss_det_.onTimeout(now, hs, *this, out);
        checkOutcome(out);
        if (to.kind == TimerKind::Pto) {
          ++ptos_;
          for (int i = 0; i < to.probes; ++i) {
            loss_det_.requeueOldest(PnSpace::AppData, *this);
            SendBuffer::Piece p;
            if (sb_.next(1000, UINT64_MAX, p)) {
              sendData(now, p);
            } else {
              sendData(now, SendBuffer::Piece{}, /*ping=*/true);
            }
          }
        }
      }
      now += 1ms;
    }
    ASSERT_TRUE(sb_.allAcked()) << "transfer stalled";
    ASSERT_TRUE(rb_.finished());
    EXPECT_EQ(got, payload);
    EXPECT_EQ(loss_det_.bytesInFlight(), ackElicitingUnresolved());
  }

  int ptos() const { return ptos_; }
  int lostFrames() const { return lostFrames_; }

 private:
  void checkOutcome(const AckOutcome& out) {
    for (size_t i = 1; i < out.acked.size(); ++i) ASSERT_LT(out.acked[i - 1].packetNumber, out.acked[i].packetNumber);
    for (size_t i = 1; i < out.lost.size(); ++i) ASSERT_LT(out.lost[i - 1].packetNumber, out.lost[i].packetNumber);
    ASSERT_GE(loss_det_.bytesInFlight(), 0);
  }

  congestion::ByteCount ackElicitingUnresolved() {
    congestion::ByteCount n = 0;
    loss_det_.history(PnSpace::AppData).forEach([&](SentPacket& p) {
      if (p.ackEliciting) n += p.size;
    });
    return n;
  }

  void sendData(TimePoint now, const SendBuffer::Piece& p, bool ping = false) {
    SentPacket sp;
    sp.pn = nextPn_++;
    sp.timeSent = now;
    sp.size = static_cast<uint32_t>(p.length + 40);
    sp.ackEliciting = true;
    Packet pkt{now, sp.pn, false, 0, {}, false};
    if (!ping) {
      loss_det_.history(PnSpace::AppData).append(sp.frames, {SentFrameKind::Stream, p.fin, 0, p.offset, p.length});
      pkt.offset = p.offset;
      pkt.data.resize(p.length);
      sb_.copy(p.offset, pkt.data);
      pkt.fin = p.fin;
      sb_.onSent(p);
    } else {
      loss_det_.history(PnSpace::AppData).append(sp.frames, {SentFrameKind::Ping, false, 0, 0, 0});
    }
    loss_det_.onPacketSent(PnSpace::AppData, sp);
    transmit(std::move(pkt));
  }

  // 10-30 ms one way (so packets reorder), random loss, 3% duplicates.
  void transmit(Packet pkt) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < loss_) return;
    pkt.at += std::chrono::milliseconds(10 + rng_() % 21);
    if (u(rng_) < 0.03) {
      Packet copy = pkt;
      copy.at += 5ms;
      net_.push_back(std::move(copy));
    }
    net_.push_back(std::move(pkt));
  }

  std::mt19937 rng_;
  double loss_;
  ChunkPool pool_;
  SendBuffer sb_;
  RecvBuffer rb_;
  RttStats rtt_;
  LossDetector loss_det_{rtt_};
  AckTracker tracker_;
  std::deque<Packet> net_;
  uint64_t nextPn_ = 0;
  int ptos_ = 0;
  int lostFrames_ = 0;
};

TEST(RecoveryPropertyTest, LossyTransferDeliversEveryByte) {
  std::vector<uint8_t> payload(300 * 1000);
  std::mt19937 fill(7);
  for (auto& b : payload) b = static_cast<uint8_t>(fill());
  for (double loss : {0.0, 0.05, 0.2}) {
    for (uint32_t seed : {11u, 12u}) {
      SCOPED_TRACE(testing::Message() << "loss " << loss << " seed " << seed);
      LossyTransfer t(seed, loss);
      t.run(payload);
      if (loss == 0.0) {
        EXPECT_LE(t.ptos(), 2);
      } else {
        EXPECT_GT(t.lostFrames(), 0);  // the retransmission path was taken
      }
      std::printf("loss %.2f seed %u: %d frames lost, %d probe timeouts\n", loss, seed, t.lostFrames(), t.ptos());
    }
  }
}

}  // namespace
}  // namespace ovry::quic
