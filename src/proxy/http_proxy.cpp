// The HTTP proxy inbound: CONNECT becomes a tunnel; any other method is
// forwarded once in origin form, after which the connection is a raw relay.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "proxy/client.h"
#include "proxy/relay.h"
#include "proxy/tcp_stream.h"

namespace ovry::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReaderSize = 4096;

// These replies are a status line only, with no headers and no body.
constexpr std::string_view kResp200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kResp400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kResp502 = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// The client side as read through the head parser's buffer: bytes the buffer
// already holds beyond the head come first, then the socket.
class BufferedClient final : public ByteStream {
 public:
  // The bytes the parser read past the head are copied out and the buffer is emptied, so from here
  // on this stream owns them.
  BufferedClient(std::shared_ptr<TcpStream> s, boost::beast::flat_buffer& b) : s_(std::move(s)) {
    auto d = b.data();
    pending_.assign(static_cast<const uint8_t*>(d.data()), static_cast<const uint8_t*>(d.data()) + d.size());
    b.consume(b.size());
  }
  // Buffered bytes are served on their own, never mixed with socket data in one call. For example,
  // with 100 bytes pending and a 4096-byte buffer, this call returns 100 and the next one reads
  // the socket. The buffer's memory is freed once it is drained.
  asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (off_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - off_);
      std::memcpy(buf.data(), pending_.data() + off_, n);
      off_ += n;
      if (off_ == pending_.size()) {
        pending_.clear();
        pending_.shrink_to_fit();
        off_ = 0;
      }
      co_return n;
    }
    co_return co_await s_->readSome(buf);
  }
  asio::awaitable<Result<void>> writeAll(std::span<const uint8_t> buf) override { co_return co_await s_->writeAll(buf); }
  asio::awaitable<void> waitReadable() override {
    // Returns at once while buffered bytes remain, since the socket itself may have nothing to
    // read.
    if (off_ < pending_.size()) co_return;
    co_await s_->waitReadable();
  }
  void close() override { s_->close(); }
  std::string localAddr() const override { return s_->localAddr(); }
  std::string remoteAddr() const override { return s_->remoteAddr(); }
  // Takes up to n buffered bytes first, then reads the socket.
  size_t buffered() const { return pending_.size() - off_; }

 private:
  std::shared_ptr<TcpStream> s_;
  std::vector<uint8_t> pending_;
  size_t off_ = 0;
};

// A case-insensitive compare of ASCII letters; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns true only if the whole text was written.
asio::awaitable<bool> writeText(ByteStream& s, std::string_view text) {
  auto r = co_await s.writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  co_return r.ok();
}

// The routing host of "host:port" / "[v6]:port", or the whole text when it
// does not split.
std::string routeHost(const std::string& target) {
  std::string host, port;
  if (splitHostPort(target, host, port)) return host;
  return target;
}

}  // namespace

// The inner coroutine lambda lets every early co_return still reach the cleanup below it: the
// route counter is released, remote is closed, connected is decremented and the client socket is
// closed.
asio::awaitable<void> Client::handleHTTPProxy(tcp::socket sock) {
  auto self = shared_from_this();
  LiveStats& st = *stats_;
  st.totalConns.fetch_add(1);
  st.connected.fetch_add(1);

  auto conn = std::make_shared<TcpStream>(std::move(sock));
  boost::beast::flat_buffer buffer(kReaderSize);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(1 << 20);
  // The body is relayed, never held: no limit on its announced length.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Only the head is read, with an empty body type; bytes read past it stay in buffer for
  // BufferedClient.
  parser.eager(false);
  auto [ec, n] = co_await http::async_read_header(conn->socket(), buffer, parser, use);
  (void)n;
  // If the head cannot be read, nothing is written back; the counters are restored and the socket
  // is closed.
  if (!ec) {
    auto& req = parser.get();
    auto client = std::make_shared<BufferedClient>(conn, buffer);
    std::shared_ptr<ByteStream> remote;
    std::atomic<int64_t>* routeCounter = nullptr;

    co_await [&]() -> asio::awaitable<void> {
      const bool isConnect = req.method_string() == "CONNECT";
      std::string target;
      std::string host;
      std::string head;
      if (isConnect) {
        target = std::string(req.target());
        // For example, "example.com" becomes "example.com:443".
        if (target.find(':') == std::string::npos) target += ":443";
        host = routeHost(target);
      } else {
        auto u = boost::urls::parse_uri_reference(req.target());
        if (!u || !u->has_authority() || u->encoded_host_and_port().empty()) {
          co_await writeText(*conn, kResp400);
          co_return;
        }
        std::string hostPort(u->encoded_host_and_port());
        target = hostPort;
        if (target.find(':') == std::string::npos) target += ":80";
        host = u->host_name();
        // An IPv6 host is routed by its address text rather than its bracketed name.
        if (u->host_type() == boost::urls::host_type::ipv6) host = u->host_address();
        std::string path(u->encoded_path());
        if (path.empty()) path = "/";
        if (u->has_query()) path += "?" + std::string(u->encoded_query());
        // Origin form, the Host header first, then the client's other fields
        // without the proxy ones.
        head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method_string(), path, hostPort);
        for (const auto& f : req) {
          auto name = f.name_string();
          if (iequals(name, "Host") || iequals(name, "Proxy-Connection") || iequals(name, "Proxy-Authenticate") ||
              iequals(name, "Proxy-Authorization"))
            continue;
          head += fmt::format("{}: {}\r\n", name, f.value());
        }
        head += "\r\n";
      }

      auto d = co_await dialThroughRoute(host, target);
      if (!d) {
        const char* what = isConnect ? "http CONNECT" : "http forward";
        event(fmt::format("{} {}: {}", what, target, d.error()));
        co_await writeText(*conn, kResp502);
        co_return;
      }
      remote = std::move(d->conn);
      // The counter chosen here is kept, so the cleanup decrements the same one.
      routeCounter = d->direct ? &st.directNow : &st.tunneledNow;
      routeCounter->fetch_add(1);

      if (isConnect) {
        // The 200 reply is sent only after the remote side is dialed; if it cannot be written, the
        // connection ends.
        if (!co_await writeText(*conn, kResp200)) co_return;
      } else {
        if (!co_await writeText(*remote, head)) co_return;
        // A body framed by its length goes along with the head, uncounted;
        // a chunked body simply flows through the relay.
        if (auto len = parser.content_length(); len && !parser.chunked()) {
          uint64_t left = *len;
          std::vector<uint8_t> tmp(static_cast<size_t>(std::min<uint64_t>(left, 32 * 1024)));
          while (left > 0) {
            auto r = co_await client->readSome(std::span<uint8_t>(tmp.data(), std::min<uint64_t>(left, tmp.size())));
            if (!r) co_return;
            if (!(co_await remote->writeAll(std::span<const uint8_t>(tmp.data(), *r))).ok()) co_return;
            left -= *r;
          }
        }
      }
      // This returns when either direction ends. stats_ is passed as the owner, so the counters
      // outlive copy tasks that may still be running.
      co_await pipeBidirectional(remote, client, st.bytesUp, st.bytesDown, stats_);
    }();

    if (routeCounter) routeCounter->fetch_sub(1);
    if (remote) remote->close();
  }
  st.connected.fetch_sub(1);
  conn->close();
}

}  // namespace ovry::proxy
