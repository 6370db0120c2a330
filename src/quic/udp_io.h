#pragma once
// The connection's datagram I/O: one UDP socket the caller supplies, sending
// to the current server address. Batching (GSO, recvmmsg) will live behind
// this seam; today it is plain Asio on every platform.

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovry::quic {

class UdpIo {
 public:
  explicit UdpIo(boost::asio::ip::udp::socket socket);

  boost::asio::ip::udp::socket& socket() { return socket_; }
  boost::asio::ip::udp::endpoint localEndpoint() const;

  // Sends one datagram without waiting; a full socket buffer drops it
  // (loss recovery resends the content). False on a hard error.
  bool send(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& to);

  // Largest datagram we may receive.
  static constexpr size_t kMaxReceive = 65536;

 private:
  boost::asio::ip::udp::socket socket_;
};

}  // namespace ovry::quic
