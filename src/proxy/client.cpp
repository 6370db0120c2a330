/*
 * Builds and runs the tunnel client. New checks the config, resolves the server once and starts
 * the handshake as a separate task. It waits for the handshake, a time-out or cancellation, and
 * then binds the SOCKS5 listener and the optional HTTP listener. Run starts one accept loop per
 * listener and then waits on stopCh_. Each accepted socket gets its own task, which holds a
 * shared_ptr to the Client. Close sets stopCh_, closes the listeners on their executor and closes
 * the session. The inbound handlers update the atomic counters in LiveStats, which Stats reads.
 * mode_ is read on every routed dial.
 */
#include "proxy/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/duration.h"
#include "base/json.h"
#include "base/task.h"
#include "proxy/tcp_stream.h"

namespace ovry::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Awaited operations return (error_code, value) tuples instead of throwing, so every error is
// checked in place.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kDirectDialTimeout{10};

// Shared between New and the handshake task, which may outlive New's wait.
struct HandshakeSlot {
  // Guards result and abandoned; both New and runHandshake take it to decide, exactly once, who
  // owns the handshake's outcome.
  std::mutex mu;
  std::optional<SessionResult> result;
  // New sets this when it stops waiting and no result has been stored yet.
  bool abandoned = false;
  // Set by runHandshake when it ends, whether it succeeded, failed or threw.
  Event done;
};

// Exceptions from the factory become errors. Under the lock, the result is either handed to New
// or, if New has already given up, held so its session can be closed here.
asio::awaitable<void> runHandshake(SessionFactory factory, SessionParams params, std::shared_ptr<HandshakeSlot> slot) {
  SessionResult r = makeError("handshake did not run");
  try {
    r = co_await factory(std::move(params));
  } catch (...) {
    r = errorf("handshake panicked: {}", exceptionText(std::current_exception()));
  }
  std::shared_ptr<TunnelSession> late;
  {
    std::lock_guard lk(slot->mu);
    if (slot->abandoned) {
      // Nobody will use a session that arrives after New gave up: close it
      // rather than leave a connection to the server open.
      if (r.ok()) late = r->first;
    } else {
      slot->result = std::move(r);
    }
  }
  // Close runs after the lock is released, so the session's shutdown never happens while mu is
  // held.
  if (late) late->Close();
  // The result is stored before done is set, so when New wakes on done it finds the result under
  // the lock.
  slot->done.set();
}

asio::awaitable<Result<tcp::acceptor>> listenTcp(const std::string& addr) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!splitHostPort(addr, host, port)) co_return errorf("listen tcp {}: missing port in address", addr);
  tcp::resolver resolver(ex);
  // No class temporaries inside a co_await expression: g++ 12 mishandles
  // their lifetime across the suspension.
  if (host.empty()) host = "0.0.0.0";
  auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::passive, use);
  if (rec) co_return fromErrorCode(rec);
  if (results.empty()) co_return errorf("no address for {}", host);
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor ln(ex);
  boost::system::error_code ec;
  ln.open(ep.protocol(), ec);
  if (!ec) ln.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) ln.bind(ep, ec);
  if (!ec) ln.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fromErrorCode(ec);
  co_return std::move(ln);
}

// For example, "example.com:443" gives "example.com"; text that does not split is returned whole.
std::string hostOfServerAddr(const std::string& serverAddr) {
  std::string host, port;
  if (splitHostPort(serverAddr, host, port)) return host;
  return serverAddr;
}

}  // namespace

// The values are copied into the JSON object under fixed key names.
std::string statsJson(const Stats& s) {
  boost::json::object o;
  o["connected"] = s.Connected;
  o["totalConnections"] = s.TotalConns;
  o["bytesUp"] = s.BytesUp;
  o["bytesDown"] = s.BytesDown;
  o["udpEnabled"] = s.UDPEnabled;
  o["negotiatedTx"] = s.NegotiatedTx;
  o["mode"] = s.Mode;
  o["tunneledNow"] = s.TunneledNow;
  o["directNow"] = s.DirectNow;
  return jsonWrite(o);
}

// The mode is stored as an int so that it can live in an atomic and be changed while connections
// are being routed.
Client::Client(Config cfg, std::shared_ptr<TunnelSession> hyc, HandshakeInfo info)
    : cfg_(std::move(cfg)), hyc_(std::move(hyc)), info_(info), stats_(std::make_shared<LiveStats>()),
      mode_(static_cast<int>(cfg_.Mode)) {}

asio::awaitable<Result<std::shared_ptr<Client>>> Client::New(Config cfg, const Event* cancel) {
  if (cfg.ServerAddr.empty() || cfg.Password.empty() || cfg.LocalAddr.empty())
    co_return makeError("hyclient: ServerAddr, Password, LocalAddr required");
  auto ex = co_await asio::this_coro::executor;

  // One lookup, now; the address stays fixed for the client's life.
  std::string host, port;
  if (!splitHostPort(cfg.ServerAddr, host, port))
    co_return errorf("resolve {}: {}", cfg.ServerAddr, makeError("missing port in address"));
  // The UDP resolver is used, and only the first endpoint returned is kept for the session.
  asio::ip::udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, use);
  if (rec) co_return errorf("resolve {}: {}", cfg.ServerAddr, fromErrorCode(rec));
  if (results.empty()) co_return errorf("resolve {}: {}", cfg.ServerAddr, makeError("no such host"));

  SessionParams params;
  params.serverAddr = results.begin()->endpoint();
  params.auth = cfg.Password;
  params.serverName = cfg.SNI;
  // Without an explicit SNI, the TLS name is the host part of ServerAddr.
  if (params.serverName.empty()) params.serverName = hostOfServerAddr(cfg.ServerAddr);
  params.insecure = cfg.Insecure;
  params.fastOpen = true;

  if (!cfg.sessionFactory) co_return makeError("hyclient: no session factory");
  auto slot = std::make_shared<HandshakeSlot>();
  // Running the handshake in its own task lets New stop waiting without cancelling it; the shared
  // slot keeps the task's state alive after New returns.
  spawnGuarded(ex, "hysteria handshake", runHandshake(cfg.sessionFactory, std::move(params), slot));

  asio::steady_timer timer(ex, cfg.handshakeTimeout);
  static const Event never;
  // With a null cancel, this static Event is waited on instead; it is never set, so only the first
  // two waits can finish.
  const Event& cancelEv = cancel ? *cancel : never;
  // which.index() reports the first wait to finish: 0 for the handshake, 1 for the timer, 2 for
  // cancel.
  auto which = co_await (slot->done.wait() || timer.async_wait(use) || const_cast<Event&>(cancelEv).wait());
  std::optional<SessionResult> result;
  {
    std::lock_guard lk(slot->mu);
    // Even if the timer or cancel won, a result stored in the meantime is still used. Otherwise
    // the slot is marked abandoned, so a session that arrives later is closed by runHandshake.
    if (slot->result) {
      result = std::move(slot->result);
    } else {
      slot->abandoned = true;
    }
  }
  if (!result) {
    // The call counts as cancelled if the cancel wait won or cancel was set while the timer was
    // firing; otherwise it is reported as a time-out.
    if (which.index() == 2 || (cancel && cancel->isSet()))
      co_return errorf("hysteria handshake: cancelled ({})", makeError("context canceled"));
    co_return errorf(
        "hysteria handshake: 服务器 {} 在 {} 内无响应（可能不可达 / 密码错 / IPv6 路由问题 / 服务端 DDNS 记录过期）",
        cfg.ServerAddr, formatDuration(cfg.handshakeTimeout));
  }
  if (!result->ok()) co_return errorf("hysteria handshake: {}", result->error());
  auto [session, info] = std::move(result->value());

  auto ln = co_await listenTcp(cfg.LocalAddr);
  if (!ln) {
    // A failed listener must not leave the authenticated session open, so it is closed before
    // returning.
    session->Close();
    co_return errorf("listen socks5 {}: {}", cfg.LocalAddr, ln.error());
  }
  std::optional<tcp::acceptor> httpLn;
  if (!cfg.HTTPLocalAddr.empty()) {
    auto h = co_await listenTcp(cfg.HTTPLocalAddr);
    if (!h) {
      boost::system::error_code ec;
      // When the HTTP listener fails, the SOCKS5 listener that is already open is closed as well.
      ln->close(ec);
      session->Close();
      co_return errorf("listen http {}: {}", cfg.HTTPLocalAddr, h.error());
    }
    httpLn.emplace(std::move(*h));
  }

  // The constructor is private, so make_shared cannot reach it and plain new is used instead.
  std::shared_ptr<Client> c(new Client(std::move(cfg), std::move(session), info));
  c->ln_.emplace(std::move(*ln));
  if (httpLn) c->httpLn_.emplace(std::move(*httpLn));
  c->event(fmt::format("connected to {} (UDPEnabled={} negotiatedTx={})", c->cfg_.ServerAddr, info.UDPEnabled,
                       info.Tx));
  c->event(fmt::format("SOCKS5 listening on {}, route={}", c->cfg_.LocalAddr, route::String(c->cfg_.Mode)));
  if (c->httpLn_) c->event(fmt::format("HTTP proxy listening on {}", c->cfg_.HTTPLocalAddr));
  co_return c;
}

asio::awaitable<Result<void>> Client::Run() {
  // self keeps the Client alive while Run is suspended on stopCh_.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // The loops' results are not waited for: a listener that fails leaves the
  // client running without it.
  spawnGuarded(ex, "socks5 accept", [](std::shared_ptr<Client> c) -> asio::awaitable<void> {
    (void)co_await c->acceptLoop(*c->ln_, false, "socks5");
  }(self));
  // Each loop gets the shared_ptr as a parameter of the coroutine lambda, because parameters are
  // copied into the coroutine frame while lambda captures are not.
  if (httpLn_) {
    spawnGuarded(ex, "http accept", [](std::shared_ptr<Client> c) -> asio::awaitable<void> {
      (void)co_await c->acceptLoop(*c->httpLn_, true, "http");
    }(self));
  }
  co_await stopCh_.wait();
  co_return Result<void>();
}

// An accept error after Close has set stopCh_ is treated as a normal stop. Any other error is
// reported through event and ends only this loop.
asio::awaitable<Result<void>> Client::acceptLoop(tcp::acceptor& ln, bool http, std::string name) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await ln.async_accept(use);
    if (ec) {
      if (stopCh_.isSet()) co_return Result<void>();
      event(name + " accept: " + fromErrorCode(ec).message());
      co_return fromErrorCode(ec);
    }
    if (http) {
      // The socket and self are passed as parameters, so they live in the new task's frame for as
      // long as the handler runs.
      spawnGuarded(ex, "http conn", [](std::shared_ptr<Client> c, tcp::socket s) -> asio::awaitable<void> {
        co_await c->handleHTTPProxy(std::move(s));
      }(self, std::move(sock)));
    } else {
      spawnGuarded(ex, "socks5 conn", [](std::shared_ptr<Client> c, tcp::socket s) -> asio::awaitable<void> {
        co_await c->handleSocks5(std::move(s));
      }(self, std::move(sock)));
    }
  }
}

Result<void> Client::Close() {
  // call_once makes repeated or concurrent calls do nothing after the first. stopCh_ is set before
  // the listeners close, so the failed accepts that follow are read as a stop.
  std::call_once(stopOnce_, [this] {
    stopCh_.set();
    // The listeners belong to the network thread; close them there.
    auto self = shared_from_this();
    // ln_ is always set for a Client returned by New, and shared_from_this requires that the
    // Client is owned by a shared_ptr.
    auto ex = ln_->get_executor();
    asio::post(ex, [self] {
      boost::system::error_code ec;
      if (self->ln_) self->ln_->close(ec);
      if (self->httpLn_) self->httpLn_->close(ec);
    });
    if (hyc_) hyc_->Close();
  });
  return Result<void>();
}

// Each counter is loaded on its own, so the snapshot can mix values taken at slightly different
// moments.
proxy::Stats Client::Stats() const {
  proxy::Stats s;
  s.Connected = stats_->connected.load();
  s.TotalConns = stats_->totalConns.load();
  s.BytesUp = stats_->bytesUp.load();
  s.BytesDown = stats_->bytesDown.load();
  s.UDPEnabled = info_.UDPEnabled;
  s.NegotiatedTx = info_.Tx;
  s.Mode = std::string(route::String(mode()));
  s.TunneledNow = stats_->tunneledNow.load();
  s.DirectNow = stats_->directNow.load();
  return s;
}

void Client::SetMode(route::Mode m) {
  // exchange returns the old mode, so the event fires only on a real change, even when calls race.
  int prev = mode_.exchange(static_cast<int>(m));
  if (prev != static_cast<int>(m))
    event(fmt::format("route mode: {} → {}", route::String(static_cast<route::Mode>(prev)), route::String(m)));
}

// Always goes through the tunnel, whatever the routing mode.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> Client::TCP(std::string address) {
  co_return co_await hyc_->TCP(std::move(address));
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> Client::dialDirect(std::string target) {
  if (cfg_.directDialer) co_return co_await cfg_.directDialer(std::move(target));
  // Without a test dialer, the connection is dialed directly with a 10-second time-out.
  co_return co_await dialTcp(std::move(target), kDirectDialTimeout);
}

asio::awaitable<Result<Client::Dialed>> Client::dialThroughRoute(std::string host, std::string target) {
  // The route is chosen from the host alone, using the mode at the moment of the dial. The direct
  // flag tells the caller which live counter to charge.
  if (route::Decide(host, mode()) == route::ViaDirect) {
    auto c = co_await dialDirect(std::move(target));
    if (!c) co_return c.error();
    co_return Dialed{std::move(*c), true};
  }
  auto c = co_await hyc_->TCP(std::move(target));
  if (!c) co_return c.error();
  co_return Dialed{std::move(*c), false};
}

void Client::event(const std::string& line) const {
  if (cfg_.OnEvent) cfg_.OnEvent(line);
}

std::string Client::socksListenAddr() const {
  boost::system::error_code ec;
  // local_endpoint is passed an error_code so that it does not throw; with no listener the result
  // is an empty string.
  return ln_ ? endpointText(ln_->local_endpoint(ec)) : std::string();
}

std::string Client::httpListenAddr() const {
  boost::system::error_code ec;
  return httpLn_ ? endpointText(httpLn_->local_endpoint(ec)) : std::string();
}

}  // namespace ovry::proxy
