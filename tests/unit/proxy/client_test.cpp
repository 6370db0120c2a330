/*
 * Drives Client::New and Client::Run against fake session factories, with no real server. runNew
 * spawns New on its own io_context, drives it until it answers, then closes any client it made.
 * baseConfig supplies the fixed server, password and listen address plus a factory that hands back
 * a shared FakeSession. The tests pin the exact error texts of New, check that a failed listen
 * closes the session, and follow one client's events, Stats JSON, mode changes and shutdown.
 */
#include <gtest/gtest.h>

#include <future>

#include "fixture.h"

namespace ovry::proxy::testing {
namespace {

// Runs Client::New on a private io_context and returns its result.
Result<std::shared_ptr<Client>> runNew(Config cfg, Event* cancel = nullptr,
                                       std::function<void()> whileWaiting = nullptr) {
  asio::io_context io;
  std::optional<Result<std::shared_ptr<Client>>> out;
  asio::co_spawn(io, Client::New(std::move(cfg), cancel),
                 [&](std::exception_ptr, Result<std::shared_ptr<Client>> r) { out.emplace(std::move(r)); });
  std::thread side;
  // The side thread runs while this thread drives the loop, so it can set a cancel event while New
  // is still waiting.
  if (whileWaiting) side = std::thread(whileWaiting);
  // Stop as soon as New has answered: a silent handshake stays pending.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!out && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  if (side.joinable()) side.join();
  if (!out) return makeError("New did not finish");
  // Closing before the last run lets the client's listeners and session wind down on this
  // io_context before it is destroyed at return.
  if (out->ok()) (void)(*out)->get()->Close();
  io.run_for(std::chrono::milliseconds(50));
  return std::move(*out);
}

Config baseConfig(std::shared_ptr<FakeSession> sess, std::vector<std::string>* events) {
  Config cfg;
  cfg.ServerAddr = "127.0.0.1:36712";
  cfg.Password = "secret";
  cfg.LocalAddr = "127.0.0.1:0";
  if (events) cfg.OnEvent = [events](const std::string& l) { events->push_back(l); };
  // Every call hands back the same FakeSession, with UDP off and a negotiated rate of zero.
  cfg.sessionFactory = [sess](SessionParams) -> asio::awaitable<SessionResult> {
    co_return std::make_pair(std::shared_ptr<TunnelSession>(sess), HandshakeInfo{false, 0});
  };
  return cfg;
}

// A factory that never answers (a silent server).
SessionFactory silentFactory() {
  return [](SessionParams) -> asio::awaitable<SessionResult> {
    // An hour-long wait, so only the handshake timeout or the cancel event can end New.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return makeError("unreachable");
  };
}

TEST(TunnelClient, NewFailuresCarryTheirExactTexts) {
  auto sess = std::make_shared<FakeSession>();
  {
    Config cfg = baseConfig(sess, nullptr);
    cfg.Password.clear();
    EXPECT_EQ(runNew(cfg).error().message(), "hyclient: ServerAddr, Password, LocalAddr required");
  }
  {
    Config cfg = baseConfig(sess, nullptr);
    cfg.sessionFactory = silentFactory();
    // The 300ms timeout reappears as "300ms" in the expected text, together with the server
    // address from baseConfig.
    cfg.handshakeTimeout = std::chrono::milliseconds(300);
    EXPECT_EQ(runNew(cfg).error().message(),
              "hysteria handshake: 服务器 127.0.0.1:36712 在 300ms 内无响应（可能不可达 / 密码错 / IPv6 路由问题 / "
              "服务端 DDNS 记录过期）");
  }
  {
    Config cfg = baseConfig(sess, nullptr);
    cfg.sessionFactory = silentFactory();
    Event cancel;
    // Cancel is set from the side thread 50ms into the silent handshake, while runNew keeps
    // driving the loop.
    auto r = runNew(cfg, &cancel, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel.set();
    });
    EXPECT_EQ(r.error().message(), "hysteria handshake: cancelled (context canceled)");
  }
  {
    Config cfg = baseConfig(sess, nullptr);
    cfg.sessionFactory = [](SessionParams) -> asio::awaitable<SessionResult> {
      co_return makeError("authentication error, HTTP status code: 404");
    };
    EXPECT_EQ(runNew(cfg).error().message(), "hysteria handshake: authentication error, HTTP status code: 404");
  }
  {
    Config cfg = baseConfig(sess, nullptr);
    cfg.sessionFactory = [](SessionParams) -> asio::awaitable<SessionResult> {
      // An exception from the factory comes back as an error carrying its what() text, not as a
      // thrown exception; the co_return below only makes the lambda a coroutine.
      throw std::runtime_error("nil pointer");
      co_return makeError("unreachable");
    };
    EXPECT_EQ(runNew(cfg).error().message(), "hysteria handshake: handshake panicked: nil pointer");
  }
}

TEST(TunnelClient, ListenerInUseClosesTheSession) {
  asio::io_context io;
  // The acceptor keeps its port bound for the whole test, so the client's listen on the same
  // address must fail.
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = fmt::format("127.0.0.1:{}", busy.local_endpoint().port());
  for (bool http : {false, true}) {
    auto sess = std::make_shared<FakeSession>();
    Config cfg = baseConfig(sess, nullptr);
    if (http) cfg.HTTPLocalAddr = addr;
    else cfg.LocalAddr = addr;
    auto r = runNew(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().rfind(fmt::format("listen {} {}: ", http ? "http" : "socks5", addr), 0) == 0)
        << r.error().message();
    // The handshake already succeeded, so the failed listen must close the session it produced.
    EXPECT_TRUE(sess->closed);
  }
}

TEST(TunnelClient, EventsModeAndStats) {
  auto sess = std::make_shared<FakeSession>();
  std::vector<std::string> events;
  asio::io_context io;
  Config cfg = baseConfig(sess, &events);
  cfg.sessionFactory = [sess](SessionParams p) -> asio::awaitable<SessionResult> {
    EXPECT_EQ(p.serverName, "127.0.0.1");
    EXPECT_EQ(p.auth, "secret");
    EXPECT_TRUE(p.fastOpen);
    // These values reach both the "connected" event and the udpEnabled and negotiatedTx fields of
    // Stats.
    co_return std::make_pair(std::shared_ptr<TunnelSession>(sess), HandshakeInfo{true, 1250000});
  };
  std::shared_ptr<Client> c;
  asio::co_spawn(io, Client::New(cfg), [&](std::exception_ptr, Result<std::shared_ptr<Client>> r) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    c = *r;
  });
  io.run();
  // run has returned with nothing left to do; restart is needed before the same io_context can run
  // again for Run below.
  io.restart();
  ASSERT_TRUE(c);
  EXPECT_EQ(events, (std::vector<std::string>{"connected to 127.0.0.1:36712 (UDPEnabled=true negotiatedTx=1250000)",
                                              "SOCKS5 listening on 127.0.0.1:0, route=smart"}));
  EXPECT_EQ(statsJson(c->Stats()),
            R"({"connected":0,"totalConnections":0,"bytesUp":0,"bytesDown":0,"udpEnabled":true,)"
            R"("negotiatedTx":1250000,"mode":"smart","tunneledNow":0,"directNow":0})");
  c->SetMode(route::ModeSmart);
  // Setting the mode the client already has adds no event: only the smart to direct change is
  // logged, making three events in all.
  c->SetMode(route::ModeDirect);
  EXPECT_EQ(events.back(), "route mode: smart → direct");
  EXPECT_EQ(events.size(), 3u);
  c->SetMode(static_cast<route::Mode>(7));
  EXPECT_EQ(c->Stats().Mode, "unknown");

  bool ran = false;
  asio::co_spawn(io, c->Run(), [&](std::exception_ptr, Result<void> r) { ran = r.ok(); });
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(c->Close().ok());
    // Close is called twice from another thread; the second call must also succeed.
    EXPECT_TRUE(c->Close().ok());
  });
  io.run_for(std::chrono::seconds(5));
  closer.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(sess->closed);
  // Close ended the accept loop silently: no "accept:" line.
  for (const auto& e : events) EXPECT_EQ(e.find("accept:"), std::string::npos) << e;
}

}  // namespace
}  // namespace ovry::proxy::testing
