/*
 * Adapts a connected TCP socket to the ByteStream interface: reads and writes are awaited with
 * error codes turned into Result values, waitReadable lets a caller wait for data before
 * committing a buffer, and close shuts both directions. Host and port text is joined and split
 * with IPv6 literals in brackets. dialTcp splits the target, resolves it, connects and wraps the
 * socket, racing all of that against one timer.
 */
#include "proxy/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ovry::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto use = asio::as_tuple(asio::use_awaitable);
}

// Nagle's algorithm is turned off; a failure to set the option is ignored and the stream still
// works.
TcpStream::TcpStream(tcp::socket s) : sock_(std::move(s)) {
  boost::system::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
}

asio::awaitable<Result<size_t>> TcpStream::readSome(std::span<uint8_t> buf) {
  // Completes once any bytes arrive, so n may be smaller than buf; a peer's orderly close arrives
  // as an error code and becomes a failed Result.
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), use);
  if (ec) co_return fromErrorCode(ec);
  co_return n;
}

asio::awaitable<Result<void>> TcpStream::writeAll(std::span<const uint8_t> buf) {
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()), use);
  (void)n;
  if (ec) co_return fromErrorCode(ec);
  co_return Result<void>();
}

asio::awaitable<void> TcpStream::waitReadable() {
#ifdef _WIN32
  // On Windows the wait runs through a select() thread beside the completion
  // port, and it can report a socket readable when nothing is there; a read
  // started then would hold its copy buffer until data comes. Peek before
  // returning and wait again after an empty wake (a bounded number of times:
  // past that, holding a buffer is the lesser cost).
  for (int spurious = 0; spurious < 64; ++spurious) {
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, use);
    if (ec) co_return;
    boost::system::error_code pec, ignored;
    uint8_t probe;
    // Non-blocking only for the peek, so receive returns would_block at once instead of waiting;
    // the peeked byte stays queued for the real read.
    sock_.non_blocking(true, ignored);
    sock_.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, pec);
    sock_.non_blocking(false, ignored);
    if (pec != asio::error::would_block) co_return;  // data, end of stream or an error
  }
#else
  // The wait's result is discarded; a failure shows up when the caller next reads.
  co_await sock_.async_wait(tcp::socket::wait_read, use);
#endif
}

void TcpStream::close() {
  boost::system::error_code ec;
  // The is_open check makes a second close do nothing; shutdown and close errors are ignored.
  if (sock_.is_open()) {
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
}

std::string TcpStream::localAddr() const {
  boost::system::error_code ec;
  auto ep = sock_.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

std::string TcpStream::remoteAddr() const {
  boost::system::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 literal: ("::1", "443") gives "[::1]:443".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443".
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hp.substr(0, colon);
  std::string_view p = hp.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 literal must be bracketed when a port follows
  } else if (h.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  // An empty host or port is accepted: "host:" yields port "".
  host.assign(h);
  port.assign(p);
  return true;
}

namespace {

asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialNoTimeout(std::string target) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!splitHostPort(target, host, port)) co_return errorf("dial tcp {}: missing port in address", target);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, use);
  if (rec) co_return errorf("dial tcp: lookup {}: {}", host, fromErrorCode(rec));
  tcp::socket sock(ex);
  // Tries each resolved endpoint in order until one connects; on failure the error is from the
  // last attempt.
  auto [cec, ep] = co_await asio::async_connect(sock, results, use);
  if (cec) co_return errorf("dial tcp {}: {}", target, fromErrorCode(cec));
  co_return std::unique_ptr<ByteStream>(std::make_unique<TcpStream>(std::move(sock)));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialTcp(std::string target, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  // Both start together; whichever finishes first wins and the other is cancelled, so index 0
  // means the dial finished, successfully or not, before the timer.
  auto which = co_await (dialNoTimeout(target) || timer.async_wait(use));
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  co_return errorf("dial tcp {}: i/o timeout", target);
}

}  // namespace ovry::proxy
