#include "quic/udp_io.h"

namespace ovry::quic {

namespace {
platform::UdpBatch::Options batchOptions(const UdpIo::Options& o) {
  platform::UdpBatch::Options b;
  b.gso = o.gso;
  b.gro = o.gro;
  return b;
}

boost::asio::ip::udp::socket& prepared(boost::asio::ip::udp::socket& s) {
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  if (s.is_open()) platform::setSocketBuffers(static_cast<platform::NativeSocket>(s.native_handle()), 8 << 20);
  // Path-MTU discovery needs datagrams that are dropped, not fragmented,
  // when they are too large for the path.
  if (s.is_open()) {
    bool v6 = s.local_endpoint(ec).address().is_v6();
    platform::setDontFragment(static_cast<platform::NativeSocket>(s.native_handle()), v6);
  }
  return s;
}
}  // namespace

UdpIo::UdpIo(boost::asio::ip::udp::socket socket, Options opt)
    : socket_(std::move(prepared(socket))),
      batch_(static_cast<platform::NativeSocket>(socket_.native_handle()), batchOptions(opt)),
      tx_(platform::UdpBatch::kMaxBatchBytes + kMaxDatagram) {
#ifdef _WIN32
  first_.resize(kMaxReceive);
#endif
}

boost::asio::ip::udp::endpoint UdpIo::localEndpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

bool UdpIo::sendQueued() {
  if (queued_ == 0) return true;
  auto st = batch_.send(tx_.data(), queued_, segment_, queuedTo_.data(), queuedTo_.size());
  queued_ = 0;
  segments_ = 0;
  segment_ = 0;
  return st != platform::SendStatus::Failed;
}

bool UdpIo::commit(size_t len, const boost::asio::ip::udp::endpoint& to) {
  if (len == 0) return true;
  bool ok = true;
  if (queued_ > 0 && (len > segment_ || !(to == queuedTo_))) {
    // This one cannot join the batch: send the batch, then start anew
    // with this datagram at the front.
    const size_t at = queued_;
    ok = sendQueued();
    std::memmove(tx_.data(), tx_.data() + at, len);
  }
  if (queued_ == 0) {
    segment_ = len;
    queuedTo_ = to;
  }
  queued_ += len;
  ++segments_;
  // A shorter datagram can only end a batch; without GSO nothing waits.
  if (!batch_.gsoActive() || len < segment_ || segments_ >= platform::UdpBatch::kMaxSegments ||
      queued_ + segment_ > platform::UdpBatch::kMaxBatchBytes) {
    ok = sendQueued() && ok;
  }
  return ok;
}

bool UdpIo::flushSends() { return sendQueued(); }

platform::SendStatus UdpIo::send(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& to) {
  const bool ok = sendQueued();
  auto st = batch_.send(datagram.data(), datagram.size(), datagram.size(), to.data(), to.size());
  return ok ? st : platform::SendStatus::Failed;
}

}  // namespace ovry::quic
