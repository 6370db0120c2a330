// Our QUIC transport against the Go test peer (quic-go): the HTTP/3
// authentication request, proxied streams (sequential, concurrent, a large
// echo), datagrams, idle time-out and keep-alive, Retry, the stream limit and
// the server closing the connection.

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/varint.h"
#include "peer_process.h"
#include "quic/connection.h"
#include "quic/http3.h"
#include "quic/stream.h"

namespace ovry::quic {
namespace {

namespace fs = std::filesystem;
using asio::use_awaitable;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string peerBin() {
  if (const char* e = std::getenv("OVRY_PEER_BIN"); e && *e) return e;
  const char* src = std::getenv("OVRY_SOURCE_DIR");
  if (!src) return {};
  std::string cmd = std::string("OVRY_SKIP_DEPS=1 '") + src + "/scripts/build-peers.sh' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[4096] = {};
  std::string out;
  if (std::fgets(line, sizeof line, p)) out = line;
  int rc = ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return rc == 0 ? out : std::string();
}

struct Hy2Peer {
  test::PeerProcess proc;
  asio::ip::udp::endpoint ep;
  std::string certPem;

  bool start(const std::string& bin, const fs::path& dir, const std::string& name, std::vector<std::string> extra) {
    fs::path cert = dir / (name + "-cert.pem"), addr = dir / (name + "-addr");
    std::vector<std::string> argv = {bin + "/hy2server", "-password", "secret", "-cert-file", cert.string(),
                                     "-addr-file", addr.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc.start(argv, dir / (name + ".log"))) return false;
    for (int i = 0; i < 200 && !fs::exists(addr); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream a(addr);
    std::string text;
    std::getline(a, text);
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    ep = {asio::ip::make_address(text.substr(0, colon)), static_cast<uint16_t>(std::stoi(text.substr(colon + 1)))};
    std::ifstream c(cert);
    certPem.assign(std::istreambuf_iterator<char>(c), {});
    return !certPem.empty();
  }
};

struct Session {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<H3Client> h3;
  H3Response auth;
  Error err;
};

asio::awaitable<Session> connect(const Hy2Peer& peer, std::string password, ConnectionConfig cfg = {}) {
  Session s;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex, asio::ip::udp::endpoint(peer.ep.address(), 0));
  cfg.tls.serverName = "hysteria";
  cfg.tls.rootCasPem = peer.certPem;
  auto c = co_await Connection::dial(std::move(sock), peer.ep, cfg);
  if (!c) {
    s.err = c.error();
    co_return s;
  }
  s.conn = *c;
  auto h = co_await H3Client::start(s.conn);
  if (!h) {
    s.err = h.error();
    co_return s;
  }
  s.h3 = *h;
  H3Request req;
  req.method = "POST";
  req.authority = "hysteria";
  req.path = "/auth";
  req.headers = {{"hysteria-auth", password}, {"hysteria-cc-rx", "0"}, {"hysteria-padding", std::string(300, 'p')}};
  auto r = co_await s.h3->request(req);
  if (!r) {
    s.err = r.error();
    co_return s;
  }
  s.auth = *r;
  co_return s;
}

// The proxy request that starts a stream, and the server's answer.
asio::awaitable<boost::system::error_code> writeTcpRequest(Stream& st, const std::string& addr) {
  Bytes b = {0x44, 0x01};
  uint8_t v[8];
  b.insert(b.end(), v, v + varintPut(v, addr.size()));
  b.insert(b.end(), addr.begin(), addr.end());
  b.push_back(0x40);
  b.push_back(64);
  b.insert(b.end(), 64, 'a');
  auto [ec, n] = co_await asio::async_write(st, asio::buffer(b), tuple);
  co_return ec;
}

asio::awaitable<Result<uint64_t>> readVarint(Stream& st) {
  uint8_t b[8];
  auto [ec, n] = co_await asio::async_read(st, asio::buffer(b, 1), tuple);
  if (ec) co_return errorf("read: {}", ec.message());
  size_t len = varintLenFromFirstByte(b[0]);
  if (len > 1) {
    auto [ec2, n2] = co_await asio::async_read(st, asio::buffer(b + 1, len - 1), tuple);
    if (ec2) co_return errorf("read: {}", ec2.message());
  }
  co_return varintParse(ByteView(b, len))->value;
}

asio::awaitable<Result<std::string>> readTcpResponse(Stream& st) {
  uint8_t status = 0;
  auto [ec, n] = co_await asio::async_read(st, asio::buffer(&status, 1), tuple);
  if (ec) co_return errorf("read: {}", ec.message());
  auto mlen = co_await readVarint(st);
  if (!mlen) co_return mlen.error();
  std::string msg(*mlen, '\0');
  if (*mlen) co_await asio::async_read(st, asio::buffer(msg), tuple);
  auto plen = co_await readVarint(st);
  if (!plen) co_return plen.error();
  std::string pad(*plen, '\0');
  if (*plen) co_await asio::async_read(st, asio::buffer(pad), tuple);
  if (status != 0) co_return errorf("refused: {}", msg);
  co_return msg;
}

// Opens a proxied stream to the peer's echo target.
asio::awaitable<Result<std::shared_ptr<Stream>>> openEcho(Connection& conn) {
  auto s = co_await conn.openStream();
  if (!s) co_return s.error();
  if (auto ec = co_await writeTcpRequest(**s, std::string("echo.invalid:7"))) co_return errorf("write: {}", ec.message());
  auto r = co_await readTcpResponse(**s);
  if (!r) co_return r.error();
  co_return *s;
}

// Writes `total` pseudo-random bytes, hashing them, then FIN. (A coroutine
// function: g++ 12 mishandles capturing coroutine lambdas.)
asio::awaitable<void> writePattern(std::shared_ptr<Stream> st, uint64_t total, gnutls_hash_hd_t out) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t sent = 0, x = 88172645463325252ULL;
  while (sent < total) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      buf[i] = static_cast<uint8_t>(x);
    }
    gnutls_hash(out, buf.data(), n);
    auto [ec, w] = co_await asio::async_write(*st, asio::buffer(buf.data(), n), tuple);
    if (ec) break;
    sent += n;
  }
  st->closeWrite();
}

// Echoes `total` bytes through one stream (writing and reading at once) and
// compares the SHA-256 of what went out with what came back.
asio::awaitable<Error> echo(Connection& conn, uint64_t total) {
  auto s = co_await openEcho(conn);
  if (!s) co_return s.error();
  auto st = *s;
  auto ex = co_await asio::this_coro::executor;
  gnutls_hash_hd_t out, in;
  gnutls_hash_init(&out, GNUTLS_DIG_SHA256);
  gnutls_hash_init(&in, GNUTLS_DIG_SHA256);
  asio::co_spawn(ex, writePattern(st, total, out), asio::detached);
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t got = 0;
  Error err;
  while (true) {
    auto [ec, n] = co_await st->async_read_some(asio::buffer(buf), tuple);
    if (ec == asio::error::eof) break;
    if (ec) {
      err = errorf("echo read after {} bytes: {}", got, ec.message());
      break;
    }
    gnutls_hash(in, buf.data(), n);
    got += n;
  }
  uint8_t a[32], b[32];
  gnutls_hash_deinit(out, a);
  gnutls_hash_deinit(in, b);
  if (!err && (got != total || std::memcmp(a, b, 32) != 0))
    err = errorf("echo mismatch: sent {} bytes, got {}", total, got);
  co_return err;
}

void reportEcho(uint64_t bytes, double secs) {
  std::printf("echo %llu bytes in %.2f s (%.1f Mbit/s each way)\n", static_cast<unsigned long long>(bytes), secs,
              bytes * 8 / secs / 1e6);
}

asio::awaitable<void> echoCounted(std::shared_ptr<Connection> conn, int* finished, int* failed) {
  Error e = co_await echo(*conn, 4096);
  if (e) {
    ++*failed;
    ADD_FAILURE() << e.message();
  }
  ++*finished;
}

template <class F>
void run(F&& body, std::chrono::seconds limit = std::chrono::seconds(120)) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  io.run_for(limit);
  ASSERT_TRUE(done) << "test body did not finish in time";
}

class Hy2PeerInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = peerBin();
    if (bin_.empty() || !fs::exists(fs::path(bin_) / "hy2server")) {
      skip_ = "Go test peer not available (run scripts/build-peers.sh or set OVRY_PEER_BIN)";
      return;
    }
    dir_ = fs::temp_directory_path() / ("ovry-hy2peer-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  static inline std::string bin_, skip_;
  static inline fs::path dir_;
};

TEST_F(Hy2PeerInterop, AuthenticatesAndRelaysStreams) {
  Hy2Peer peer;
  ASSERT_TRUE(peer.start(bin_, dir_, "main", {}));
  run([&]() -> asio::awaitable<void> {
    Session s = co_await connect(peer, std::string("secret"));
    EXPECT_FALSE(s.err) << s.err.message();
    if (s.err) co_return;
    EXPECT_EQ(s.auth.status, 233);
    EXPECT_FALSE(s.auth.header("hysteria-udp").empty());

    // 1000 streams one after the other.
    for (int i = 0; i < 1000; ++i) {
      Error e = co_await echo(*s.conn, 100);
      if (e) {
        ADD_FAILURE() << "stream " << i << ": " << e.message();
        break;
      }
    }
    // 200 at once.
    auto ex = co_await asio::this_coro::executor;
    int finished = 0, failed = 0;
    for (int i = 0; i < 200; ++i) asio::co_spawn(ex, echoCounted(s.conn, &finished, &failed), asio::detached);
    asio::steady_timer t(ex);
    while (finished < 200) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(use_awaitable);
    }
    EXPECT_EQ(failed, 0);

    // A large echo, byte-exact.
    const uint64_t big = std::getenv("OVRY_BIG_ECHO") ? std::stoull(std::getenv("OVRY_BIG_ECHO")) : (64u << 20);
    auto t0 = std::chrono::steady_clock::now();
    Error e = co_await echo(*s.conn, big);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(e) << e.message();
    reportEcho(big, secs);
    co_await s.conn->close(0x100);
  });
}

TEST_F(Hy2PeerInterop, WrongPasswordIsA404) {
  Hy2Peer peer;
  ASSERT_TRUE(peer.start(bin_, dir_, "pw", {}));
  run([&]() -> asio::awaitable<void> {
    Session s = co_await connect(peer, std::string("wrong"));
    EXPECT_FALSE(s.err) << s.err.message();
    EXPECT_EQ(s.auth.status, 404);
    if (s.conn) co_await s.conn->close(0x101);
  });
}

TEST_F(Hy2PeerInterop, DatagramRoundTrip) {
  Hy2Peer peer;
  ASSERT_TRUE(peer.start(bin_, dir_, "udp", {}));
  run([&]() -> asio::awaitable<void> {
    Session s = co_await connect(peer, std::string("secret"));
    EXPECT_FALSE(s.err) << s.err.message();
    if (s.err) co_return;
    EXPECT_GT(s.conn->maxDatagramPayload(), 1000u);
    const std::string addr = "echo.invalid:9";
    Bytes msg = {0, 0, 0, 7, 0, 1, 0, 1, static_cast<uint8_t>(addr.size())};
    msg.insert(msg.end(), addr.begin(), addr.end());
    const std::string payload = "ping over a datagram";
    msg.insert(msg.end(), payload.begin(), payload.end());
    // Datagrams may be lost; try a few times.
    bool ok = false;
    for (int i = 0; i < 5 && !ok; ++i) {
      auto r = co_await s.conn->sendDatagram(msg);
      EXPECT_TRUE(r) << r.error().message();
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, std::chrono::seconds(1));
      auto got = co_await s.conn->receiveDatagram();
      if (got) {
        std::string tail(got->end() - payload.size(), got->end());
        ok = tail == payload && (*got)[3] == 7;
      }
    }
    EXPECT_TRUE(ok);
    co_await s.conn->close(0x100);
  });
}

TEST_F(Hy2PeerInterop, IdleTimeoutAndKeepAlive) {
  Hy2Peer peer;
  ASSERT_TRUE(peer.start(bin_, dir_, "idle", {}));
  run([&]() -> asio::awaitable<void> {
    ConnectionConfig idle;
    idle.maxIdleTimeout = std::chrono::seconds(4);
    idle.keepAlivePeriod = Duration::zero();
    Session a = co_await connect(peer, std::string("secret"), idle);
    EXPECT_FALSE(a.err) << a.err.message();
    if (a.err) co_return;
    auto t0 = std::chrono::steady_clock::now();
    Error why = co_await a.conn->waitClosed();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto* closed = findKind<ConnectionClosedError>(why);
    EXPECT_TRUE(closed && closed->source == CloseSource::IdleTimeout) << why.message();
    EXPECT_GT(secs, 3.0);
    EXPECT_LT(secs, 8.0);
    auto after = co_await a.conn->openStream();
    EXPECT_FALSE(after);

    ConnectionConfig kept = idle;
    kept.keepAlivePeriod = std::chrono::seconds(2);
    Session b = co_await connect(peer, std::string("secret"), kept);
    EXPECT_FALSE(b.err) << b.err.message();
    if (b.err) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::seconds(9));
    co_await t.async_wait(use_awaitable);
    EXPECT_FALSE(b.conn->closed()) << b.conn->closeError().message();
    Error e = co_await echo(*b.conn, 1000);
    EXPECT_FALSE(e) << e.message();
    co_await b.conn->close(0x100);
  }, std::chrono::seconds(60));
}

TEST_F(Hy2PeerInterop, RetryStreamLimitAndServerClose) {
  Hy2Peer retry, limited, closing;
  ASSERT_TRUE(retry.start(bin_, dir_, "retry", {"-retry"}));
  ASSERT_TRUE(limited.start(bin_, dir_, "limit", {"-max-streams", "2"}));
  ASSERT_TRUE(closing.start(bin_, dir_, "close", {"-close-at-accept", "0x101"}));
  run([&]() -> asio::awaitable<void> {
    Session r = co_await connect(retry, std::string("secret"));
    EXPECT_FALSE(r.err) << r.err.message();
    if (!r.err) {
      EXPECT_EQ(r.auth.status, 233);
      EXPECT_TRUE(r.conn->stats().retried);
      co_await r.conn->close(0x100);
    }

    Session l = co_await connect(limited, std::string("secret"));
    EXPECT_FALSE(l.err) << l.err.message();
    if (!l.err) {
      std::vector<std::shared_ptr<Stream>> open;
      Error limitErr;
      for (int i = 0; i < 4 && !limitErr; ++i) {
        auto s = co_await l.conn->openStream();
        if (s) open.push_back(*s);
        else limitErr = s.error();
      }
      EXPECT_TRUE(findKind<StreamLimitError>(limitErr)) << limitErr.message();
      co_await l.conn->close(0x100);
    }

    Session c = co_await connect(closing, std::string("secret"));
    ASSERT_TRUE(c.err);
    Error why = c.conn ? c.conn->closeError() : c.err;
    auto* closed = findKind<ConnectionClosedError>(why);
    EXPECT_TRUE(closed && closed->source == CloseSource::Peer) << c.err.message();
  });
}

}  // namespace
}  // namespace ovry::quic
