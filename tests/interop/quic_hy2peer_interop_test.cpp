// Our QUIC transport and HTTP/3 request against the Go test peer (quic-go),
// below the Hysteria 2 client: many streams in sequence and at once, a large
// echo checked by SHA-256, datagrams, idle time-out and keep-alive, Retry,
// and the peer's CONNECTION_CLOSE as the connection's end. (Authentication
// outcomes, refusals, the stream limit and our close codes are covered
// through the client in hy2_client_interop_test.)

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/event.h"
#include "base/varint.h"
#include "interop_support.h"
#include "peer_process.h"
#include "quic_peer_transfer.h"
#include "quic/connection.h"
#include "quic/http3.h"
#include "quic/stream.h"

namespace ovry::quic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovry::test::readFile;
using ovry::test::peerBin;
using ovry::test::parseEndpoint;
using ovry::test::pump;
using ovry::test::runTo;
using peertest::readVarint;
// Makes each awaited operation hand back its error code in a tuple instead of throwing, so the
// coroutines can turn failures into Result errors.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Owns one hy2server process in its own subdirectory of the suite's temporary directory, together
// with what the process publishes there: its UDP endpoint from the address file and the
// certificate it wrote.
class Hy2Peer {
 public:
  // Returns false when the process cannot start, when no port arrives through the address file, or
  // when the certificate file is empty; startPeer records that as a test failure but the object is
  // still returned.
  bool start(const std::string& bin, const fs::path& dir, const std::string& name, std::vector<std::string> extra) {
    dir_ = dir / name;
    fs::create_directories(dir_);
    // The control server binds port 0, so its actual address is only learned later, from the log,
    // by control().
    std::vector<std::string> argv = {bin + "/hy2server", "-password", "secret", "-cert-file",
                                     (dir_ / "cert.pem").string(), "-addr-file", (dir_ / "addr").string(),
                                     "-control", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc_.start(argv, dir_ / "log")) return false;
    ep_ = ovry::test::waitForAddressFile(dir_ / "addr");
    cert_ = readFile(dir_ / "cert.pem");
    return ep_.port() != 0 && !cert_.empty();
  }
  asio::ip::udp::endpoint endpoint() const { return ep_; }
  const std::string& cert() const { return cert_; }
  std::string log() const { return readFile(dir_ / "log"); }

  // POSTs to the peer's control endpoint; the response text.
  std::string control(const std::string& target) const {
    const std::string key = "control listening on ";
    std::string l = log();
    auto at = l.find(key);
    if (at == std::string::npos) return "no control endpoint";
    auto ep = parseEndpoint(l.substr(at + key.size(), l.find('\n', at) - at - key.size()));
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({ep.address(), ep.port()}, ec);
    // A connect failure comes back as its message text, so a caller searching the reply for a JSON
    // field simply fails to find it.
    if (ec) return ec.message();
    // HTTP/1.0 with an empty body: the peer ends its response by closing the connection, and that
    // close is what ends the read loop.
    std::string req = "POST " + target + " HTTP/1.0\r\nHost: control\r\nContent-Length: 0\r\n\r\n";
    asio::write(s, asio::buffer(req), ec);
    std::string resp;
    char buf[1024];
    // Reads until any error, end of stream included; the bytes of the last read are appended
    // before the error code is checked.
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      resp.append(buf, n);
      if (ec) break;
    }
    return resp;
  }

 private:
  test::PeerProcess proc_;
  fs::path dir_;
  asio::ip::udp::endpoint ep_;
  std::string cert_;
};

// What connect() yields: the QUIC connection, the HTTP/3 client on it, and the status the
// authentication request was answered with.
struct Session {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<H3Client> h3;
  int status = 0;
};

// Dials with the peer's certificate as the only root and authenticates.
asio::awaitable<Result<Session>> connect(asio::ip::udp::endpoint server, std::string cert, ConnectionConfig cfg) {
  auto ex = co_await asio::this_coro::executor;
  // Binding to the server's own address with port 0 gives a local socket of the same family on an
  // ephemeral port.
  asio::ip::udp::socket sock(ex, asio::ip::udp::endpoint(server.address(), 0));
  cfg.tls.serverName = "hysteria";
  cfg.tls.rootCasPem = std::move(cert);
  cfg.tls.alpn = {"h3"};
  auto c = co_await Connection::dial(std::move(sock), server, cfg);
  if (!c) co_return errorf("dial: {}", c.error());
  Session s;
  s.conn = *c;
  auto h = co_await H3Client::start(s.conn);
  if (!h) co_return errorf("http3: {}", h.error());
  s.h3 = *h;
  H3Request req;
  req.method = "POST";
  req.authority = "hysteria";
  req.path = "/auth";
  // The password matches the -password flag every Hy2Peer is started with.
  req.headers = {{"hysteria-auth", "secret"}, {"hysteria-cc-rx", "0"}, {"hysteria-padding", std::string(300, 'p')}};
  auto r = co_await s.h3->request(std::move(req));
  if (!r) co_return errorf("auth: {}", r.error());
  // The status is returned unchecked; connectNow decides which status counts as success.
  s.status = r->status;
  co_return s;
}

// Runs connect() on `io` for at most 30 seconds and turns any status other than 233 into an error,
// so a returned Session is authenticated.
Result<Session> connectNow(asio::io_context& io, const Hy2Peer& peer, ConnectionConfig cfg = {}) {
  auto s = runTo(io, connect(peer.endpoint(), peer.cert(), std::move(cfg)), 30s);
  if (s && s->status != 233) return errorf("authentication answered {}", s->status);
  return s;
}

void closeNow(asio::io_context& io, Session& s) {
  if (!s.conn) return;
  // Closes with code 0x100 and pumps until the connection reports closed, for at most two seconds;
  // a Session without a connection is left alone.
  s.conn->closeAsync(0x100);
  pump(io, [&] { return s.conn->closed(); }, 2000ms);
}

// The proxy request that starts a stream and the server's answer.
Bytes tcpRequest(const std::string& addr) {
  // Two fixed leading bytes, then the address length as a varint, the address itself, and a zero
  // padding length; e.g. "echo.invalid:7" (14 bytes) gives 2 + 1 + 14 + 1 = 18 bytes.
  Bytes b = {0x44, 0x01};
  uint8_t v[8];
  b.insert(b.end(), v, v + varintPut(v, addr.size()));
  b.insert(b.end(), addr.begin(), addr.end());
  b.push_back(0);  // no padding
  return b;
}

// Reads the whole answer before judging it: one status byte, then message and padding, each a
// varint length followed by that many bytes, so a refusal can report the peer's message.
asio::awaitable<Result<void>> readTcpResponse(Stream& st) {
  uint8_t status = 0;
  auto [ec, n] = co_await asio::async_read(st, asio::buffer(&status, 1), tuple);
  if (ec) co_return errorf("read: {}", ec.message());
  std::string msg, pad;
  auto mlen = co_await readVarint(st);
  if (!mlen) co_return mlen.error();
  msg.resize(*mlen);
  if (*mlen) {
    auto [ec2, n2] = co_await asio::async_read(st, asio::buffer(msg), tuple);
    if (ec2) co_return errorf("read: {}", ec2.message());
  }
  auto plen = co_await readVarint(st);
  if (!plen) co_return plen.error();
  pad.resize(*plen);
  if (*plen) {
    auto [ec3, n3] = co_await asio::async_read(st, asio::buffer(pad), tuple);
    if (ec3) co_return errorf("read: {}", ec3.message());
  }
  if (status != 0) co_return errorf("refused: {}", msg);
  co_return Result<void>();
}

// Shared between writePattern and echo: the byte count to send, the SHA-256 of what was generated,
// a write error if any, and the event set once the writer has finished.
struct Writer {
  uint64_t total = 0;
  uint8_t sha[32] = {};
  Error err;
  Event done;
};

// Writes `w->total` pseudo-random bytes after the request, hashing them, then FIN.
asio::awaitable<void> writePattern(std::shared_ptr<Stream> st, std::shared_ptr<Writer> w) {
  gnutls_hash_hd_t h;
  gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
  std::vector<uint8_t> buf(64 * 1024);
  // A xorshift generator seeded from the total, so each length gives its own deterministic stream;
  // only the hashes are compared, so the reader never needs to regenerate it.
  uint64_t sent = 0, x = 88172645463325252ULL ^ w->total;
  while (sent < w->total) {
    // Chunks of at most 64 KiB; e.g. a total of 100000 bytes goes out as 65536 and then 34464.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), w->total - sent));
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      buf[i] = static_cast<uint8_t>(x);
    }
    // The chunk is hashed before it is written, so after a failed write the digest covers bytes
    // that were not all sent; echo reports the write error first in that case.
    gnutls_hash(h, buf.data(), n);
    auto [ec, k] = co_await asio::async_write(*st, asio::buffer(buf.data(), n), tuple);
    if (ec) {
      w->err = errorf("echo write after {} bytes: {}", sent, ec.message());
      break;
    }
    sent += n;
  }
  // Finishing the hash, closing the write side and setting the event also happen after an error,
  // so echo's wait on `done` returns either way.
  gnutls_hash_deinit(h, w->sha);
  st->closeWrite();
  w->done.set();
}

// Echoes `total` bytes through one stream to the peer's echo target, reading
// while writing, and compares the SHA-256 of both directions.
asio::awaitable<Result<void>> echo(std::shared_ptr<Connection> conn, uint64_t total) {
  auto s = co_await conn->openStream();
  if (!s) co_return errorf("open: {}", s.error());
  auto st = *s;
  // The request and its answer are exchanged before the writer starts, so everything read
  // afterwards is echoed payload only.
  Bytes req = tcpRequest("echo.invalid:7");
  auto [wec, wn] = co_await asio::async_write(*st, asio::buffer(req), tuple);
  if (wec) co_return errorf("request: {}", wec.message());
  if (auto r = co_await readTcpResponse(*st); !r) co_return r.error();
  auto w = std::make_shared<Writer>();
  w->total = total;
  // Writing runs as a separate coroutine on the same executor, so the echo is drained while it is
  // still being sent instead of only after the last write.
  asio::co_spawn(co_await asio::this_coro::executor, writePattern(st, w), asio::detached);
  gnutls_hash_hd_t h;
  gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t got = 0;
  Error err;
  for (;;) {
    auto [ec, n] = co_await st->async_read_some(asio::buffer(buf), tuple);
    // End of stream ends the loop without an error; the byte count and the hash then decide the
    // outcome.
    if (ec == asio::error::eof) break;
    if (ec) {
      err = errorf("echo read after {} bytes: {}", got, ec.message());
      break;
    }
    gnutls_hash(h, buf.data(), n);
    got += n;
  }
  uint8_t sha[32];
  gnutls_hash_deinit(h, sha);
  // Waits for the writer before comparing, since w->sha is only filled in when it finishes; the
  // writer's error takes precedence over the reader's.
  co_await w->done.wait();
  if (w->err) co_return w->err;
  if (err) co_return err;
  if (got != total) co_return errorf("echo: sent {} bytes, got {}", total, got);
  if (std::memcmp(sha, w->sha, 32) != 0) co_return makeError("echo: SHA-256 differs");
  co_return Result<void>();
}

// Stops at the first failing echo and names its index, e.g. "stream 3 of 1000: ...".
asio::awaitable<Result<void>> echoInSequence(std::shared_ptr<Connection> conn, int count, uint64_t size) {
  for (int i = 0; i < count; ++i) {
    auto r = co_await echo(conn, size);
    if (!r) co_return errorf("stream {} of {}: {}", i, count, r.error());
  }
  co_return Result<void>();
}

// 256 MiB: a few seconds even on the sanitizer build. OVRY_ECHO_MIB changes it.
uint64_t largeEchoBytes() {
  // The value is in MiB and is shifted by 20 to get bytes, e.g. OVRY_ECHO_MIB=16 gives 16777216;
  // an unset or empty value keeps the default.
  if (const char* e = std::getenv("OVRY_ECHO_MIB"); e && *e) return std::stoull(e) << 20;
  return 256u << 20;
}

// The suite locates the peer binary once and shares a per-process temporary directory; each test
// gets its own io_context and starts its own peers.
class Hy2PeerInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = peerBin();
    // Without an executable hy2server, SetUp skips every test rather than failing it.
    if (bin_.empty() || ::access((bin_ + "/hy2server").c_str(), X_OK) != 0) {
      skip_ = "Go test peer not available (scripts/build-peers.sh failed or OVRY_PEER_BIN unset)";
      return;
    }
    // The process id keeps concurrent runs of the suite from sharing a directory.
    dir_ = fs::temp_directory_path() / ("ovry-quic-hy2peer-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  Hy2Peer& startPeer(const std::string& name, std::vector<std::string> extra = {}) {
    // Peers are held by unique_ptr so a returned reference stays valid as more are added; they
    // live as long as the fixture.
    peers_.push_back(std::make_unique<Hy2Peer>());
    EXPECT_TRUE(peers_.back()->start(bin_, dir_, name, std::move(extra))) << name;
    return *peers_.back();
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<Hy2Peer>> peers_;
  static inline std::string bin_, skip_;
  static inline fs::path dir_;
};

TEST_F(Hy2PeerInterop, ThousandStreamsInSequenceAndTwoHundredAtOnce) {
  auto& peer = startPeer("streams", {"-quiet"});
  auto s = connectNow(io_, peer);
  ASSERT_TRUE(s) << s.error().message();

  // A thousand echoes of 100 bytes, one after another on the same connection, each on a newly
  // opened stream.
  auto seq = runTo(io_, echoInSequence(s->conn, 1000, 100));
  ASSERT_TRUE(seq) << seq.error().message();

  int finished = 0;
  std::vector<std::string> failures;
  // Two hundred echoes started together, with sizes 4096 to 4295 so each stream's seed and data
  // differ; the handler counts completions and keeps each failure with its index.
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(io_, echo(s->conn, 4096 + i), [&, i](std::exception_ptr, Result<void> r) {
      ++finished;
      if (!r) failures.push_back(fmt::format("stream {}: {}", i, r.error().message()));
    });
  }
  pump(io_, [&] { return finished == 200; }, 120s);
  EXPECT_EQ(finished, 200);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(s->conn->stats().packetsLost, 0u) << "loopback is clean";
  closeNow(io_, *s);
}

TEST_F(Hy2PeerInterop, LargeEchoIsByteExact) {
  auto& peer = startPeer("large", {"-quiet"});
  auto s = connectNow(io_, peer);
  ASSERT_TRUE(s) << s.error().message();
  const uint64_t total = largeEchoBytes();
  auto t0 = std::chrono::steady_clock::now();
  // Only the echo is timed, so the printed rate includes the request exchange but not the connect.
  auto r = runTo(io_, echo(s->conn, total), 600s);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(r) << r.error().message();
  auto st = s->conn->stats();
  // Bits per second each way, as total*8/secs/1e6; e.g. 256 MiB in 4 s is about 536.9 Mbit/s.
  std::printf("echo of %llu MiB in %.2f s (%.1f Mbit/s each way), %llu packets sent, %llu lost\n",
              static_cast<unsigned long long>(total >> 20), secs, total * 8 / secs / 1e6,
              static_cast<unsigned long long>(st.packetsSent), static_cast<unsigned long long>(st.packetsLost));
  closeNow(io_, *s);
}

asio::awaitable<Result<std::string>> datagramRoundTrip(std::shared_ptr<Connection> conn, std::string payload) {
  // A UDP message for session 7 to the peer's in-process UDP echo.
  const std::string addr = "echo.invalid:9";
  // The session number sits in the fourth byte, which the reply check relies on; after the fixed
  // bytes come a one-byte address length, the address and the payload.
  Bytes msg = {0, 0, 0, 7, 0, 1, 0, 1, static_cast<uint8_t>(addr.size())};
  msg.insert(msg.end(), addr.begin(), addr.end());
  msg.insert(msg.end(), payload.begin(), payload.end());
  auto sent = co_await conn->sendDatagram(msg);
  if (!sent) co_return errorf("send: {}", sent.error());
  auto got = co_await conn->receiveDatagram();
  if (!got) co_return errorf("receive: {}", got.error());
  // The reply's fourth byte must name the same session; the payload is then taken as the reply's
  // last bytes, which skips whatever header the peer puts in front.
  if (got->size() < 4 || (*got)[3] != 7) co_return makeError("reply for another session");
  if (got->size() < payload.size()) co_return makeError("reply too short");
  co_return std::string(got->end() - static_cast<std::ptrdiff_t>(payload.size()), got->end());
}

TEST_F(Hy2PeerInterop, DatagramRoundTrip) {
  auto& peer = startPeer("udp");
  auto s = connectNow(io_, peer);
  ASSERT_TRUE(s) << s.error().message();
  // quic-go takes DATAGRAM frames up to 1220 bytes.
  EXPECT_GT(s->conn->maxDatagramPayload(), 1100u);
  EXPECT_LE(s->conn->maxDatagramPayload(), 1217u);
  // Each payload is a letter pattern that depends on its size, so an echo of a different size
  // would not compare equal.
  for (size_t size : {size_t{1}, size_t{20}, size_t{1000}}) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    // Loopback does not lose them; the limit only keeps a lost one from hanging the test.
    auto r = runTo(io_, datagramRoundTrip(s->conn, payload), 10s);
    ASSERT_TRUE(r) << size << ": " << r.error().message();
    EXPECT_EQ(*r, payload) << size;
  }
  // Larger than a packet can carry: refused at once.
  Bytes huge(s->conn->maxDatagramPayload() + 1);
  auto big = runTo(io_, s->conn->sendDatagram(huge));
  EXPECT_FALSE(big);
  closeNow(io_, *s);
  // A receive pending at the end fails rather than waiting for ever.
  auto after = runTo(io_, s->conn->receiveDatagram(), 5s);
  ASSERT_FALSE(after);
  EXPECT_NE(findKind<ConnectionClosedError>(after.error()), nullptr) << after.error().message();
}

// Measures from the call until waitClosed returns and accepts only an idle time-out as the reason;
// any other close becomes an error that carries that reason.
asio::awaitable<Result<double>> secondsUntilClosed(std::shared_ptr<Connection> conn) {
  auto t0 = std::chrono::steady_clock::now();
  Error why = co_await conn->waitClosed();
  auto* closed = findKind<ConnectionClosedError>(why);
  if (!closed || closed->source != CloseSource::IdleTimeout) co_return errorf("not an idle time-out: {}", why);
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(Hy2PeerInterop, IdleTimeoutFiresAndKeepAliveHoldsTheConnection) {
  // The peer's own time-out is longer, so ours decides.
  auto& peer = startPeer("idle", {"-idle-timeout", "60s"});
  // Two connections to one peer: the first sends no keep-alives and must close after about 4 s;
  // the second sends one every 2 s, half the time-out.
  ConnectionConfig idle;
  idle.maxIdleTimeout = 4s;
  idle.keepAlivePeriod = Duration::zero();
  ConnectionConfig kept = idle;
  kept.keepAlivePeriod = 2s;
  auto a = connectNow(io_, peer, idle);
  ASSERT_TRUE(a) << a.error().message();
  auto b = connectNow(io_, peer, kept);
  ASSERT_TRUE(b) << b.error().message();

  auto secs = runTo(io_, secondsUntilClosed(a->conn), 20s);
  ASSERT_TRUE(secs) << secs.error().message();
  // Bounds of 3 to 6 seconds around the 4 s time-out allow for scheduling delays, yet reject both
  // an immediate close and a much later one.
  EXPECT_GT(*secs, 3.0);
  EXPECT_LT(*secs, 6.0);
  auto late = runTo(io_, a->conn->openStream());
  ASSERT_FALSE(late);
  EXPECT_NE(findKind<ConnectionClosedError>(late.error()), nullptr) << late.error().message();

  // The kept connection has now been idle about as long; give it twice the time-out.
  pump(io_, [] { return false; }, 5000ms);
  // In that time the test sent nothing on the second connection, so only keep-alives can have held
  // it open; the echo then shows it still carries data.
  EXPECT_FALSE(b->conn->closed()) << b->conn->closeError().message();
  auto r = runTo(io_, echo(b->conn, 1000));
  EXPECT_TRUE(r) << r.error().message();
  closeNow(io_, *b);
}

TEST_F(Hy2PeerInterop, PeerCloseEndsTheConnectionWithItsCodeAndReason) {
  auto& peer = startPeer("close");
  auto s = connectNow(io_, peer);
  ASSERT_TRUE(s) << s.error().message();
  // A read pending when the close arrives.
  auto st = runTo(io_, s->conn->openStream());
  ASSERT_TRUE(st);
  std::shared_ptr<Stream> stream = *st;
  boost::system::error_code readErr;
  bool readDone = false;
  uint8_t byte = 0;
  // The handler only records the outcome; pumping for 100 ms lets the read be pending before the
  // close is requested.
  stream->async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, size_t) {
    readErr = ec;
    readDone = true;
  });
  pump(io_, [] { return false; }, 100ms);
  // Asks the peer to close with code 0x105 and the URL-encoded reason "going away"; its JSON reply
  // must contain "closed":1.
  std::string resp = peer.control("/close?code=0x105&reason=going%20away");
  ASSERT_NE(resp.find("\"closed\":1"), std::string::npos) << resp;
  // Waits up to five seconds for both the close and the pending read's handler.
  pump(io_, [&] { return s->conn->closed() && readDone; }, 5000ms);
  ASSERT_TRUE(s->conn->closed());
  Error why = s->conn->closeError();
  auto* closed = findKind<ConnectionClosedError>(why);
  ASSERT_NE(closed, nullptr) << why.message();
  EXPECT_EQ(closed->source, CloseSource::Peer);
  EXPECT_TRUE(closed->application);
  EXPECT_EQ(closed->code, 0x105u);
  EXPECT_EQ(closed->reason, "going away");
  EXPECT_TRUE(readDone);
  // The pending read fails with the stream's connectionClosed code instead of hanging or reporting
  // end of stream.
  EXPECT_EQ(readErr, StreamErrc::connectionClosed) << readErr.message();
  auto late = runTo(io_, s->conn->openStream());
  ASSERT_FALSE(late);
  EXPECT_NE(findKind<ConnectionClosedError>(late.error()), nullptr);

  // A close before the handshake is confirmed arrives as a transport
  // APPLICATION_ERROR (0xc) instead of the application's code.
  auto& early = startPeer("early-close", {"-close-at-accept", "0x101"});
  // Here the connect itself fails, because the peer closes at accept with 0x101; the error still
  // carries the peer's close.
  auto e = runTo(io_, connect(early.endpoint(), early.cert(), {}), 30s);
  ASSERT_FALSE(e);
  auto* ec = findKind<ConnectionClosedError>(e.error());
  ASSERT_NE(ec, nullptr) << e.error().message();
  EXPECT_EQ(ec->source, CloseSource::Peer);
  EXPECT_FALSE(ec->application);
  EXPECT_EQ(ec->code, 0xcu);
}

TEST_F(Hy2PeerInterop, RetryIsFollowed) {
  // With -retry the peer answers the first attempt with a Retry; stats().retried shows our side
  // followed it.
  auto& peer = startPeer("retry", {"-retry"});
  auto s = connectNow(io_, peer);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->conn->stats().retried);
  // An echo of 100000 bytes after the Retry shows that the connection carries data normally.
  auto r = runTo(io_, echo(s->conn, 100000));
  EXPECT_TRUE(r) << r.error().message();
  closeNow(io_, *s);
  // The log is read after closeNow, as the peer's own record that it sent the Retry.
  EXPECT_NE(peer.log().find("retry sent"), std::string::npos) << peer.log();
}

}  // namespace
}  // namespace ovry::quic
