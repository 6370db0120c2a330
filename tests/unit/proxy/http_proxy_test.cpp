/*
 * Drives the HTTP inbound of a Harness client through raw socket text. The tests cover CONNECT
 * tunnels with bytes sent behind the request head, the fixed replies and tunnel targets chosen for
 * each request form, and absolute-URL forwarding that is rewritten once and then relayed
 * untouched. Origin is a one-shot server that checks exactly what the tunnel delivered.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace ovry::proxy::testing {
namespace {

// A one-connection origin that records what it receives and answers with a
// fixed text once it has seen as many bytes as it was told to expect.
class Origin {
 public:
  Origin() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acc_.accept(s, ec);
      if (ec) return;
      // expect_ is read only after a connection arrives, so expect must be called before the
      // client connects.
      std::string got(expect_.load(), '\0');
      asio::read(s, asio::buffer(got.data(), got.size()), ec);
      received_ = got;
      asio::write(s, asio::buffer(std::string("ORIGIN-REPLY")), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
  }
  ~Origin() {
    boost::system::error_code ec;
    acc_.close(ec);
    if (th_.joinable()) th_.join();
  }
  unsigned short port() const { return port_; }
  void expect(size_t n) { expect_ = n; }
  std::string received() {
    // received joins the thread, so it waits for the whole exchange and can be called only once.
    th_.join();
    return received_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  unsigned short port_;
  std::atomic<size_t> expect_{0};
  std::thread th_;
  std::string received_;
};

TEST(HttpProxy, ConnectRelaysAndKeepsBytesBehindTheHead) {
  EchoServer echo;
  Harness h(route::ModeGlobal);
  auto s = connectTo(h.io, h.httpPort());
  sendText(s, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n\r\nEARLY", echo.port()));
  // 39 is the length of the 200 status line plus the blank line that ends the head.
  EXPECT_EQ(readExactly(s, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  // EARLY came in the same write as the head; it must reach the echo server rather than be dropped
  // with the head.
  EXPECT_EQ(readExactly(s, 5), "EARLY");
  sendText(s, "more");
  EXPECT_EQ(readExactly(s, 4), "more");
  EXPECT_EQ(h.client->Stats().TunneledNow, 1);
}

TEST(HttpProxy, FixedResponsesAndTargets) {
  Harness h(route::ModeGlobal);
  // With every tunnel open failing, each request that reaches the tunnel is answered 502 and logs
  // its target.
  h.session->fail = true;
  // The cases show the target rules: CONNECT without a port gets 443, a bracketed IPv6 host
  // without a port is asked for as written, an absolute https URL in a plain request still goes to
  // port 80, an origin-form GET gets 400 with no tunnel, and non-HTTP text is closed with no
  // reply.
  struct Case {
    std::string request;
    std::string reply;
    std::string opened;  // tunnel target asked for, empty when none
    std::string logLine;
  } cases[] = {
      {"CONNECT example.org HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n\r\n", "example.org:443",
       "http CONNECT example.org:443: connection closed: server gone"},
      {"CONNECT [2001:db8::1] HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n\r\n", "[2001:db8::1]",
       "http CONNECT [2001:db8::1]: connection closed: server gone"},
      {"GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", "", ""},
      {"GET https://example.org/a?b=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n\r\n", "example.org:80",
       "http forward example.org:80: connection closed: server gone"},
      {"NOT HTTP AT ALL\r\n\r\n", "", "", ""},
  };
  for (const auto& c : cases) {
    // The count taken before each request tells whether that request opened a tunnel at all.
    size_t before = h.session->openedCopy().size();
    auto s = connectTo(h.io, h.httpPort());
    sendText(s, c.request);
    EXPECT_EQ(readAll(s), c.reply) << c.request;
    auto opened = h.session->openedCopy();
    if (c.opened.empty()) {
      EXPECT_EQ(opened.size(), before) << c.request;
    } else {
      ASSERT_EQ(opened.size(), before + 1) << c.request;
      EXPECT_EQ(opened.back(), c.opened);
      EXPECT_EQ(h.events().back(), c.logLine);
    }
  }
}

TEST(HttpProxy, ForwardRewritesToOriginFormAndThenRelaysRaw) {
  Harness h(route::ModeGlobal);
  Origin origin;
  const unsigned short port = origin.port();
  const std::string first = fmt::format(
      "POST http://127.0.0.1:{}/submit?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nproxy-connection: keep-alive\r\n"
      "X-Custom: yes\r\nPROXY-AUTHORIZATION: Basic Zm9v\r\nProxy-Authenticate: x\r\nContent-Length: 4\r\n\r\nbody",
      port, port);
  // The absolute URL becomes a path, and every header whose name starts with "proxy-" in any
  // letter case is dropped, while the other headers and the body stay.
  const std::string rewritten = fmt::format(
      "POST /submit?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Custom: yes\r\nContent-Length: 4\r\n\r\nbody", port);
  // A later request on the same connection goes to the same origin unchanged.
  const std::string second = "GET http://elsewhere.example/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  // The origin waits for both requests, so the second must arrive after the rewritten first on the
  // same tunnel.
  origin.expect(rewritten.size() + second.size());

  auto s = connectTo(h.io, h.httpPort());
  sendText(s, first);
  sendText(s, second);
  EXPECT_EQ(readExactly(s, 12), "ORIGIN-REPLY");
  EXPECT_EQ(origin.received(), rewritten + second);
  // Only the relay counts: the second request and the reply, not the first.
  for (int i = 0; i < 100 && h.client->Stats().BytesDown < 12; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(h.client->Stats().BytesUp, static_cast<int64_t>(second.size()));
  EXPECT_EQ(h.client->Stats().BytesDown, 12);
  // Only one tunnel was opened, to the first request's host; the second request's different host
  // opened nothing.
  EXPECT_EQ(h.session->openedCopy(), std::vector<std::string>{fmt::format("127.0.0.1:{}", port)});
}

}  // namespace
}  // namespace ovry::proxy::testing
