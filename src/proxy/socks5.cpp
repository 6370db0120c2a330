// The SOCKS5 inbound: no authentication, CONNECT only, the three address
// types, and always a 10-byte reply with an IPv4 zero address.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "proxy/client.h"
#include "proxy/relay.h"
#include "proxy/tcp_stream.h"

namespace ovry::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Awaited operations yield an (error_code, result) tuple instead of throwing, so every step checks
// failure by value.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// REP codes sent as the reply's second byte; kReplyRefused covers every dial failure, direct or
// tunneled.
enum : uint8_t {
  kReplySucceeded = 0x00,
  kReplyRefused = 0x05,
  kReplyCommandNotSupported = 0x07,
  kReplyAddressNotSupported = 0x08,
};

// Text of an IPv6 destination: compressed form, and an IPv4-mapped address
// as plain dotted IPv4.
std::string ipv6Text(const std::array<uint8_t, 16>& raw) {
  asio::ip::address_v6 a(raw);
  // The mapped case gives the same host text as a type 0x01 request for that IPv4 address, so
  // routing and dialing see one form.
  if (a.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a).to_string();
  return a.to_string();
}

}  // namespace

asio::awaitable<void> Client::handleSocks5(tcp::socket conn) {
  // Keeps the client alive across every suspension, since the coroutine uses members such as
  // stats_ and hyc_.
  auto self = shared_from_this();
  LiveStats& st = *stats_;
  st.totalConns.fetch_add(1);
  st.connected.fetch_add(1);
  std::shared_ptr<ByteStream> remote;
  std::shared_ptr<TcpStream> client;
  std::atomic<int64_t>* routeCounter = nullptr;
  // Each read lands at the start of buf, overwriting the last; the largest single read is 255
  // bytes.
  std::array<uint8_t, 262> buf{};

  auto readExactly = [&](size_t n) -> asio::awaitable<bool> {
    if (n == 0) co_return true;
    auto [ec, got] = co_await asio::async_read(conn, asio::buffer(buf.data(), n), use);
    co_return !ec && got == n;
  };
  auto reply = [&](uint8_t code) -> asio::awaitable<bool> {
    const uint8_t r[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    auto [ec, n] = co_await asio::async_write(conn, asio::buffer(r, sizeof r), use);
    co_return !ec;
  };

  // Runs the steps in between; every exit path falls through to the ending.
  co_await [&]() -> asio::awaitable<void> {
    // Greeting: buf[0] is the version, buf[1] the number of offered methods.
    if (!co_await readExactly(2) || buf[0] != 0x05) co_return;
    // The offered methods are read and discarded, and no authentication is chosen whatever was
    // offered; zero methods reads nothing.
    if (!co_await readExactly(buf[1])) co_return;
    {
      const uint8_t choice[2] = {0x05, 0x00};
      auto [ec, n] = co_await asio::async_write(conn, asio::buffer(choice, 2), use);
      if (ec) co_return;
    }
    if (!co_await readExactly(4)) co_return;
    if (buf[0] != 0x05 || buf[1] != 0x01) {
      co_await reply(kReplyCommandNotSupported);
      co_return;
    }
    std::string host;
    switch (buf[3]) {
      case 0x01: {
        if (!co_await readExactly(4)) co_return;
        host = asio::ip::address_v4({buf[0], buf[1], buf[2], buf[3]}).to_string();
        break;
      }
      case 0x03: {
        if (!co_await readExactly(1)) co_return;
        // One length byte, so at most 255 bytes; a zero length leaves host empty.
        size_t len = buf[0];
        if (!co_await readExactly(len)) co_return;
        host.assign(reinterpret_cast<const char*>(buf.data()), len);
        break;
      }
      case 0x04: {
        if (!co_await readExactly(16)) co_return;
        std::array<uint8_t, 16> raw{};
        std::copy_n(buf.begin(), 16, raw.begin());
        host = ipv6Text(raw);
        break;
      }
      default:
        co_await reply(kReplyAddressNotSupported);
        co_return;
    }
    if (!co_await readExactly(2)) co_return;
    // Network byte order: bytes 0x01 0xBB give 443.
    unsigned port = (unsigned{buf[0]} << 8) | buf[1];
    std::string target = joinHostPort(host, std::to_string(port));

    // The route is chosen from the host text as received, before any lookup.
    if (route::Decide(host, mode()) == route::ViaDirect) {
      auto c = co_await dialDirect(target);
      if (!c) {
        event(fmt::format("direct {}: {}", target, c.error()));
        co_await reply(kReplyRefused);
        co_return;
      }
      remote = std::move(*c);
      routeCounter = &st.directNow;
    } else {
      auto c = co_await hyc_->TCP(target);
      if (!c) {
        event(fmt::format("tunnel {}: {}", target, c.error()));
        co_await reply(kReplyRefused);
        co_return;
      }
      remote = std::move(*c);
      routeCounter = &st.tunneledNow;
    }
    // Counted only once a remote exists; the ending undoes it through the same pointer, whichever
    // route was taken.
    routeCounter->fetch_add(1);
    if (!co_await reply(kReplySucceeded)) co_return;
    // conn is moved only here, so the ending closes through client when set and otherwise closes
    // the socket itself.
    client = std::make_shared<TcpStream>(std::move(conn));
    // stats_ is passed as owner so the byte counters outlive a copy task still running after this
    // returns.
    co_await pipeBidirectional(remote, client, st.bytesUp, st.bytesDown, stats_);
  }();

  if (remote) remote->close();
  if (routeCounter) routeCounter->fetch_sub(1);
  st.connected.fetch_sub(1);
  if (client) {
    client->close();
  } else {
    boost::system::error_code ec;
    conn.close(ec);
  }
}

}  // namespace ovry::proxy
