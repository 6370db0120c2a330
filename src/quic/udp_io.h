#pragma once
// The connection's datagram I/O: one UDP socket the caller supplies, sending
// to the current server address. Datagrams the packetizer builds in a row
// are queued in one buffer and leave together (UDP GSO on Linux), and the
// receive side reads everything queued in one call (recvmmsg, GRO); where
// the system lacks these, the same calls send and read one by one.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "platform/udp_batch.h"

namespace ovry::quic {

class UdpIo {
 public:
  struct Options {
    bool gso = true;
    bool gro = true;
  };

  explicit UdpIo(boost::asio::ip::udp::socket socket) : UdpIo(std::move(socket), Options{}) {}
  UdpIo(boost::asio::ip::udp::socket socket, Options opt);

  boost::asio::ip::udp::socket& socket() { return socket_; }
  boost::asio::ip::udp::endpoint localEndpoint() const;

  // Sends one datagram at once, after anything queued. A full socket buffer
  // drops it (loss recovery resends the content). Failed on a hard error
  // (of this datagram or of the queued ones); TooBig when this host will not
  // send a datagram of its size.
  platform::SendStatus send(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& to);

  // Queued sending: build the next datagram at sendSlot() (room for
  // kMaxDatagram bytes), then commit(len, to). Equal-sized datagrams to one
  // address gather until a batch is full; flushSends() sends the rest.
  // Both return false on a hard error.
  uint8_t* sendSlot() { return tx_.data() + queued_; }
  bool commit(size_t len, const boost::asio::ip::udp::endpoint& to);
  bool flushSends();

  // Calls `handler(error_code)` (through its associated executor) once
  // datagrams can be read; then receive() reads them.
  template <class Handler>
  void asyncReceive(Handler&& handler);
  // Hands up to `max` queued datagrams to f(uint8_t* data, size_t len,
  // const endpoint& from) until f returns false; returns how many.
  template <class F>
  size_t receive(F&& f, size_t max);

  const platform::UdpBatch& batch() const { return batch_; }

  // Largest datagram we build, and the most we accept from the server.
  static constexpr size_t kMaxDatagram = 1500;
  static constexpr size_t kMaxReceive = 65536;

 private:
  template <class F>
  struct ReceiveCtx {
    F* f;
    boost::asio::ip::udp::endpoint from;
  };

  bool sendQueued();

  boost::asio::ip::udp::socket socket_;
  platform::UdpBatch batch_;
  std::vector<uint8_t> tx_;
  size_t queued_ = 0;    // bytes waiting in tx_
  size_t segment_ = 0;   // size of each waiting datagram but the last
  size_t segments_ = 0;  // datagrams waiting
  boost::asio::ip::udp::endpoint queuedTo_;
#ifdef _WIN32
  // Windows reads the first datagram with the wait itself.
  std::vector<uint8_t> first_;
  size_t firstLen_ = 0;
  bool hasFirst_ = false;
  boost::asio::ip::udp::endpoint firstFrom_;
#endif
};

template <class Handler>
void UdpIo::asyncReceive(Handler&& handler) {
#ifdef _WIN32
  auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
  socket_.async_receive_from(
      boost::asio::buffer(first_), firstFrom_,
      boost::asio::bind_executor(ex, [this, h = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                                                 size_t n) mutable {
        if (!ec) {
          firstLen_ = n;
          hasFirst_ = true;
        }
        h(ec);
      }));
#else
  socket_.async_wait(boost::asio::ip::udp::socket::wait_read, std::forward<Handler>(handler));
#endif
}

template <class F>
size_t UdpIo::receive(F&& f, size_t max) {
  size_t n = 0;
#ifdef _WIN32
  if (hasFirst_ && max > 0) {
    hasFirst_ = false;
    ++n;
    if (!f(first_.data(), firstLen_, static_cast<const boost::asio::ip::udp::endpoint&>(firstFrom_))) return n;
  }
#endif
  using Fn = std::remove_reference_t<F>;
  ReceiveCtx<Fn> ctx{&f, {}};
  n += batch_.receive(
      [](void* c, const platform::ReceivedDatagram& d) -> bool {
        auto& rc = *static_cast<ReceiveCtx<Fn>*>(c);
        if (d.fromLen > rc.from.capacity()) return true;
        std::memcpy(rc.from.data(), d.from, d.fromLen);
        rc.from.resize(d.fromLen);
        return (*rc.f)(d.data, d.len, static_cast<const boost::asio::ip::udp::endpoint&>(rc.from));
      },
      &ctx, max - n);
  return n;
}

}  // namespace ovry::quic
