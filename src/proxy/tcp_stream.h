#pragma once
// ByteStream over a TCP socket, and the direct dial used by the inbounds.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/stream.h"

namespace ovry::proxy {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket s);

  boost::asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<void>> writeAll(std::span<const uint8_t> buf) override;
  boost::asio::awaitable<void> waitReadable() override;
  void close() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::ip::tcp::socket sock_;
};

// "host:port" with IPv6 literals in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);
// Splits "host:port" / "[v6]:port"; false when there is no port.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Resolves target with the system resolver and connects to the first address
// that answers, all within `timeout`.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialTcp(std::string target,
                                                                    std::chrono::milliseconds timeout);

}  // namespace ovry::proxy
