#include "quic/udp_io.h"

#include <boost/asio/buffer.hpp>

namespace ovry::quic {

UdpIo::UdpIo(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  // Large socket buffers keep bursts at high rates from being dropped.
  socket_.set_option(boost::asio::socket_base::receive_buffer_size(8 << 20), ec);
  socket_.set_option(boost::asio::socket_base::send_buffer_size(8 << 20), ec);
}

boost::asio::ip::udp::endpoint UdpIo::localEndpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

bool UdpIo::send(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& to) {
  boost::system::error_code ec;
  socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  if (!ec || ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
      ec == boost::asio::error::no_buffer_space || ec == boost::asio::error::connection_refused) {
    return true;
  }
  return false;
}

}  // namespace ovry::quic
