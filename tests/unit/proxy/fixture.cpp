/*
 * Implements the loopback fixture. FakeSession turns tunnel requests into plain TCP dials,
 * EchoServer echoes on its own thread, and Harness runs a real Client on a network thread with
 * fake session and direct dialers. Harness's constructor blocks until Client::New answers and then
 * starts Run detached; its destructor closes the client and stops the loop.
 */
#include "fixture.h"

#include <future>

#include "proxy/tcp_stream.h"

namespace ovry::proxy::testing {

asio::awaitable<Result<std::unique_ptr<ByteStream>>> FakeSession::TCP(std::string address) {
  {
    // The address is recorded before any check, so a failed or refused open still shows up in
    // opened.
    std::lock_guard lk(mu);
    opened.push_back(address);
  }
  if (fail) co_return errorf("connection closed: {}", makeError("server gone"));
  // Only text starting with the IPv4 loopback prefix or "localhost:" is dialed; a bracketed IPv6
  // target such as "[::1]:443" is refused here.
  if (address.rfind("127.", 0) != 0 && address.rfind("localhost:", 0) != 0)
    co_return makeError("test: no route off this machine");
  co_return co_await dialTcp(address, std::chrono::seconds(5));
}

EchoServer::EchoServer() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acc_.local_endpoint().port();
  asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      // The accept fails once the destructor closes the acceptor, which ends this loop.
      if (ec) co_return;
      asio::co_spawn(io_, [](tcp::socket sock) -> asio::awaitable<void> {
        char buf[4096];
        for (;;) {
          auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
          auto [wec, m] = co_await asio::async_write(sock, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
        }
      }(std::move(s)), asio::detached);
    }
  }, asio::detached);
  th_ = std::thread([this] { io_.run(); });
}

EchoServer::~EchoServer() {
  asio::post(io_, [this] { acc_.close(); io_.stop(); });
  th_.join();
}

Harness::Harness(route::Mode mode, bool http) {
  // The loop thread starts before New is spawned; work_, constructed with the other members before
  // this body runs, keeps run from returning while idle.
  th_ = std::thread([this] { io.run(); });
  Config cfg;
  cfg.ServerAddr = "127.0.0.1:1";
  cfg.Password = "pw";
  cfg.LocalAddr = "127.0.0.1:0";
  if (http) cfg.HTTPLocalAddr = "127.0.0.1:0";
  cfg.Mode = mode;
  cfg.OnEvent = [this](const std::string& l) {
    std::lock_guard lk(mu_);
    events_.push_back(l);
  };
  // The factory captures its own copy of the shared pointer and hands back that member session on
  // each handshake.
  auto sess = session;
  cfg.sessionFactory = [sess](SessionParams) -> asio::awaitable<SessionResult> {
    co_return std::make_pair(std::shared_ptr<TunnelSession>(sess), HandshakeInfo{true, 42});
  };
  cfg.directDialer = [this](std::string target) -> asio::awaitable<Result<std::unique_ptr<ByteStream>>> {
    {
      std::lock_guard lk(mu_);
      directDials_.push_back(target);
    }
    // Tests never send traffic off the machine.
    if (target.rfind("127.", 0) != 0 && target.rfind("localhost:", 0) != 0)
      co_return makeError("test: no route off this machine");
    co_return co_await dialTcp(target, std::chrono::seconds(5));
  };
  std::promise<Result<std::shared_ptr<Client>>> p;
  asio::co_spawn(io, Client::New(std::move(cfg)), [&](std::exception_ptr, Result<std::shared_ptr<Client>> r) {
    p.set_value(std::move(r));
  });
  // Blocks this thread until New has finished on the loop thread; that wait is what keeps p and
  // the by-reference capture valid.
  auto r = p.get_future().get();
  if (!r) throw std::runtime_error(r.error().message());
  client = *r;
  asio::co_spawn(io, client->Run(), asio::detached);
}

Harness::~Harness() {
  (void)client->Close();
  // Dropping the work guard lets run return once Close's handlers are done; stop then ends
  // anything still pending.
  work_.reset();
  // Give the loops a moment to end, then stop whatever still waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  io.stop();
  th_.join();
}

std::vector<std::string> Harness::directDialsCopy() {
  std::lock_guard lk(mu_);
  return directDials_;
}

std::vector<std::string> Harness::events() {
  std::lock_guard lk(mu_);
  return events_;
}

unsigned short Harness::socksPort() const {
  // substr(10) drops the 10 characters of the IPv4 loopback host and colon, leaving the port; it
  // relies on the listener being bound there.
  return static_cast<unsigned short>(std::stoi(client->socksListenAddr().substr(10)));
}
unsigned short Harness::httpPort() const {
  return static_cast<unsigned short>(std::stoi(client->httpListenAddr().substr(10)));
}

tcp::socket connectTo(asio::io_context& io, unsigned short port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// Errors are left to the reads that follow: a peer that closed early shows
// there as a short answer.
void sendBytes(tcp::socket& s, const std::vector<uint8_t>& b) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(b), ec);
}
void sendText(tcp::socket& s, std::string_view t) { asio::write(s, asio::buffer(t.data(), t.size())); }

std::string readAll(tcp::socket& s, size_t limit) {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  while (out.size() < limit) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    // End of stream or any other read error stops the loop; the last read can push the result past
    // limit by less than one buffer.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

std::string readExactly(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  boost::system::error_code ec;
  size_t got = asio::read(s, asio::buffer(out.data(), n), ec);
  // asio::read stops early only on an error, so a shortened string means the peer closed before n
  // bytes.
  out.resize(got);
  return out;
}

}  // namespace ovry::proxy::testing
