// Our Hysteria 2 client against the Go test server (tests/peer/hy2server):
// authentication, refusals with and without fast open, byte-exact streams in
// sequence and in parallel, the stream limit, the controller the server's
// answer selects, and the end of the client.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "base/event.h"
#include "hy2/client.h"
#include "hy2/errors.h"
#include "interop_support.h"
#include "peer_process.h"
#include "quic/errors.h"

namespace ovry::hy2 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovry::test::readFile;
using ovry::test::peerBin;
using ovry::test::pump;
using ovry::test::runTo;
using Bytes = std::vector<uint8_t>;

// Runs one hy2server process in its own folder under the suite's directory. The server writes its
// certificate, the address it bound and its log there, and the test reads each of them back by
// path.
class Hy2Server {
 public:
  // Builds the command line with the fixed password "pw" and the paths the server writes to,
  // appends `extra`, then blocks until the address file appears. Returns false when the process
  // cannot be spawned or no usable address arrives.
  bool start(const std::string& bin, const fs::path& dir, std::vector<std::string> extra) {
    // The counter is static, so each server started in this test binary gets a fresh folder, e.g.
    // server-1 then server-2. Two servers in one test therefore never share a certificate, address
    // file or log.
    static int n = 0;
    dir_ = dir / ("server-" + std::to_string(++n));
    fs::create_directories(dir_);
    std::vector<std::string> argv = {bin + "/hy2server", "-password", "pw", "-cert-file", (dir_ / "cert.pem").string(),
                                     "-addr-file", (dir_ / "addr").string()};
    // Extra flags follow the fixed ones, e.g. {"-max-streams", "2"} or {"-auth-status", "200"}.
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc_.start(argv, dir_ / "log")) return false;
    addr_ = ovry::test::waitForAddressFile(dir_ / "addr");
    // waitForAddressFile returns an endpoint with port 0 when the file never appeared, so 0 means
    // the start failed.
    return addr_.port() != 0;
  }
  // Used to make the server vanish under a live client; the PeerProcess destructor also calls it.
  void stop() { proc_.stop(); }
  asio::ip::udp::endpoint addr() const { return addr_; }
  // Read from disk on every call, so it always reflects what the server wrote, never a cached
  // copy.
  std::string cert() const { return readFile(dir_ / "cert.pem"); }
  std::string log() const { return readFile(dir_ / "log"); }
  // Waits until the log holds `text` (the server logs asynchronously).
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    // Polls every 20 ms until the deadline, rereading the whole log on each pass.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  test::PeerProcess proc_;
  fs::path dir_;
  asio::ip::udp::endpoint addr_;
};

// Lets queued work (a close, say) run for a moment.
void settle(asio::io_context& io) {
  // The predicate never holds, so pump runs the context for the full 300 ms.
  pump(io, [] { return false; }, 300ms);
}

// Builds a client config that trusts exactly the certificate this server wrote and sends the
// password the server was started with. Tests copy it and change single fields.
Config clientConfig(const Hy2Server& s) {
  Config c;
  c.ServerAddr = s.addr();
  c.Auth = "pw";
  c.TLSConfig.RootCAs = s.cert();
  return c;
}

// Byte i is (offset + i) mod 251; for n = 3 and offset 250 the bytes are 250, 0, 1. downloadOnce
// compares what a source-N host sends against pattern(n).
Bytes pattern(size_t n, size_t offset = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((offset + i) % 251);
  return b;
}

// Reads until the end of the stream; the error when it ends otherwise.
asio::awaitable<Result<Bytes>> readAll(TCPConn& c, size_t expectAtMost) {
  Bytes out;
  Bytes buf(64 * 1024);
  for (;;) {
    // Each successful read appends what arrived. An eof error is the normal end and returns the
    // collected bytes; any other error is passed on.
    auto n = co_await c.Read(buf);
    if (!n) {
      if (findErrorCode(n.error()) == asio::error::eof) co_return out;
      co_return n.error();
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
    // Fails as soon as the data exceeds the expected count, so a source that sends too much ends
    // the read instead of growing the buffer without bound.
    if (out.size() > expectAtMost) co_return makeError("more bytes than expected");
  }
}

// Shared between echoOnce and its detached writer: the bytes to send, the writer's outcome, and an
// event set when the writer ends. result starts as an error, so a writer that never ran cannot
// read as success.
struct WriterState {
  Bytes data;
  Result<void> result = makeError("writer did not finish");
  Event done;
};

asio::awaitable<void> writeAllChunks(std::shared_ptr<TCPConn> conn, std::shared_ptr<WriterState> w) {
  const size_t chunk = 16 * 1024;
  // Reset to success first; a failed write overwrites it and stops the loop.
  w->result = Result<void>();
  // Writes in 16 KiB pieces, the last being the remainder; 40000 bytes go out as 16384, 16384 and
  // 7232.
  for (size_t off = 0; off < w->data.size(); off += chunk) {
    auto r = co_await conn->Write(std::span<const uint8_t>(w->data).subspan(off, std::min(chunk, w->data.size() - off)));
    if (!r) {
      w->result = r;
      break;
    }
  }
  // Set on both success and failure, so echoOnce's wait always ends once the writer returns.
  w->done.set();
}

// Sends `data` to echo.invalid while reading the echo back.
asio::awaitable<Result<void>> echoOnce(std::shared_ptr<Client> cl, Bytes data) {
  auto c = co_await cl->TCP("echo.invalid:7");
  if (!c) co_return c.error();
  // Shared ownership lets the detached writer keep the connection alive even if echoOnce returns
  // early on a read error.
  auto conn = std::shared_ptr<TCPConn>(std::move(*c));
  auto w = std::make_shared<WriterState>();
  w->data = std::move(data);
  // The writer runs as its own coroutine, so the echo is read while later chunks are still being
  // written.
  asio::co_spawn(co_await asio::this_coro::executor, writeAllChunks(conn, w), asio::detached);
  Bytes got(w->data.size());
  size_t have = 0;
  // Reads exactly as many bytes as were sent, each into its place in `got`; a short read only
  // advances `have`.
  while (have < got.size()) {
    auto n = co_await conn->Read(std::span<uint8_t>(got).subspan(have));
    if (!n) co_return n.error();
    have += *n;
  }
  // Waits for the writer before closing, so Close never cuts off a pending write and the write
  // result can be checked.
  co_await w->done.wait();
  conn->Close();
  if (!w->result) co_return w->result.error();
  if (got != w->data) co_return makeError("echo differs");
  co_return Result<void>();
}

// Opens a stream to source-N.invalid:1, with N the byte count. It reads to the end, capped at n
// bytes by readAll, and compares with pattern(n); n = 1000 expects bytes 0..250 repeating.
asio::awaitable<Result<void>> downloadOnce(std::shared_ptr<Client> cl, size_t n) {
  auto c = co_await cl->TCP(fmt::format("source-{}.invalid:1", n));
  if (!c) co_return c.error();
  auto got = co_await readAll(**c, n);
  (*c)->Close();
  if (!got) co_return got.error();
  if (*got != pattern(n)) co_return makeError(fmt::format("download of {} differs ({} bytes)", n, got->size()));
  co_return Result<void>();
}

// Suite-wide state: the peers folder, the skip reason and a temp directory named by process id.
// Per test: one io_context and every server started, whose PeerProcess destructors stop them when
// the fixture goes away.
class Hy2Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = peerBin();
    // A missing peers folder or a non-executable hy2server sets the skip reason, and SetUp then
    // skips every test instead of failing it.
    if (bin_.empty() || ::access((bin_ + "/hy2server").c_str(), X_OK) != 0) {
      skip_ = "Go test peers not available (scripts/build-peers.sh failed or OVRY_PEER_BIN unset)";
      return;
    }
    // The process id in the name keeps concurrent runs of this binary from sharing a directory.
    dir_ = fs::temp_directory_path() / ("ovry-hy2-interop-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  Hy2Server& startServer(std::vector<std::string> extra = {}) {
    servers_.push_back(std::make_unique<Hy2Server>());
    // This is an EXPECT, not an ASSERT, because the function returns a reference. The test
    // continues with a server whose address may have port 0.
    EXPECT_TRUE(servers_.back()->start(bin_, dir_, std::move(extra)));
    return *servers_.back();
  }

  // Runs NewClient to completion on the fixture's io_context, blocking the test body until it
  // finishes.
  Result<Connected> connect(Config c) { return runTo(io_, NewClient(std::move(c))); }

  asio::io_context io_;
  std::vector<std::unique_ptr<Hy2Server>> servers_;
  static inline std::string bin_;
  static inline std::string skip_;
  static inline fs::path dir_;
};

TEST_F(Hy2Interop, AuthenticatesWithThePeersCertificateAsRoot) {
  auto& s = startServer();
  auto r = connect(clientConfig(s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->info.UDPEnabled);
  EXPECT_EQ(r->info.Tx, 0u);  // "auto": BBR
  // The server's log records the status it answered and the receive rate the client declared, so
  // both are checked there.
  EXPECT_TRUE(s.waitLog("status=233")) << s.log();
  EXPECT_TRUE(s.waitLog("client-rx=\"0\"")) << s.log();
  // Close is checked, then the context runs so the close actually goes out before the server's log
  // is searched.
  ASSERT_TRUE(r->client->Close());
  settle(io_);
  EXPECT_TRUE(s.waitLog("closed: Application error 0x100")) << s.log();
}

TEST_F(Hy2Interop, FailuresCloseWhatWasOpened) {
  auto& s = startServer();
  {
    Config c = clientConfig(s);
    c.Auth = "wrong";
    auto r = connect(c);
    ASSERT_FALSE(r);
    // findKind searches the error for an AuthError, which carries the HTTP status the server
    // answered.
    auto* ae = findKind<AuthError>(r.error());
    ASSERT_NE(ae, nullptr) << r.error().message();
    EXPECT_EQ(ae->StatusCode, 404);
    EXPECT_EQ(r.error().message(), "authentication error, HTTP status code: 404");
    EXPECT_TRUE(s.waitLog("auth fail")) << s.log();
    // After a failed authentication the server logs application code 0x101, while the other tests
    // see 0x100 after a normal close.
    EXPECT_TRUE(s.waitLog("closed: Application error 0x101")) << s.log();
  }
  {
    // Without the peer's certificate as root the TLS handshake fails.
    Config c = clientConfig(s);
    c.TLSConfig.RootCAs.reset();
    c.TLSConfig.ServerName = "localhost";
    auto r = connect(c);
    ASSERT_FALSE(r);
    // A certificate failure surfaces as a ConnectError.
    EXPECT_NE(findKind<ConnectError>(r.error()), nullptr) << r.error().message();
  }
  {
    // A server that answers authentication with status 200 is still refused: the client does not
    // take 200 as success.
    auto& s200 = startServer({"-auth-status", "200"});
    auto r = connect(clientConfig(s200));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "authentication error, HTTP status code: 200");
  }
  {
    // Insecure mode accepts any certificate.
    Config c = clientConfig(s);
    c.TLSConfig.RootCAs.reset();
    c.TLSConfig.InsecureSkipVerify = true;
    auto r = connect(c);
    ASSERT_TRUE(r) << r.error().message();
    (void)r->client->Close();
  }
  {
    Config c = clientConfig(s);
    // A 3 s idle timeout is refused by the client's own config check, as the ConfigError kind
    // shows.
    c.QUICConfig.MaxIdleTimeout = 3s;
    auto r = connect(c);
    ASSERT_FALSE(r);
    EXPECT_NE(findKind<ConfigError>(r.error()), nullptr);
  }
}

TEST_F(Hy2Interop, RefusedDestinationWithAndWithoutFastOpen) {
  auto& s = startServer();
  const std::string refusal = "dial error: dial tcp 127.0.0.1:1: connect: connection refused";
  {
    Config c = clientConfig(s);
    // With fast open, TCP returns before the server answers, so the refusal to dial port 1 arrives
    // only with the first read.
    c.FastOpen = true;
    auto r = connect(c);
    ASSERT_TRUE(r) << r.error().message();
    auto cl = r->client;
    auto conn = runTo(io_, cl->TCP("127.0.0.1:1"));
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_FALSE((*conn)->established());
    // The addresses are the QUIC connection's.
    EXPECT_EQ((*conn)->RemoteAddr(), s.addr());
    EXPECT_NE((*conn)->LocalAddr().port(), 0);
    // The coroutine takes a raw pointer; the unique_ptr in `conn` stays alive because runTo runs
    // the coroutine to its end before returning.
    auto first = runTo(io_, [](TCPConn* c) -> asio::awaitable<Result<size_t>> {
      Bytes b(100);
      co_return co_await c->Read(b);
    }((*conn).get()));
    ASSERT_FALSE(first);
    ASSERT_NE(findKind<DialError>(first.error()), nullptr) << first.error().message();
    EXPECT_EQ(first.error().message(), refusal);
    (*conn)->Close();
    // A refused stream leaves the client usable.
    EXPECT_TRUE(runTo(io_, downloadOnce(cl, 1000))) << "after a refusal";
    (void)cl->Close();
  }
  {
    // Without fast open, TCP waits for the server's answer, so the refusal becomes the TCP call's
    // own error.
    auto r = connect(clientConfig(s));
    ASSERT_TRUE(r) << r.error().message();
    auto conn = runTo(io_, r->client->TCP("127.0.0.1:1"));
    ASSERT_FALSE(conn);
    EXPECT_NE(findKind<DialError>(conn.error()), nullptr);
    EXPECT_EQ(conn.error().message(), refusal);
    auto ok = runTo(io_, r->client->TCP("echo.invalid:7"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE((*ok)->established());
    (void)r->client->Close();
  }
  {
    // A response with too much padding is a protocol fault: the first read
    // reports it with fast open, TCP itself (as a closed connection) without.
    auto& bad = startServer({"-response-padding", "4097"});
    Config c = clientConfig(bad);
    // This client uses fast open. The second client below does not, so the same bad answer shows
    // up in the two different ways.
    c.FastOpen = true;
    auto r = connect(c);
    ASSERT_TRUE(r) << r.error().message();
    auto conn = runTo(io_, r->client->TCP("echo.invalid:7"));
    ASSERT_TRUE(conn);
    auto first = runTo(io_, [](TCPConn* c) -> asio::awaitable<Result<size_t>> {
      Bytes b(100);
      co_return co_await c->Read(b);
    }((*conn).get()));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "protocol error: invalid padding length");
    // Without fast open the bad padding ends the whole connection, so TCP fails with a ClosedError
    // that wraps the padding error.
    Config c2 = clientConfig(bad);
    auto r2 = connect(c2);
    ASSERT_TRUE(r2);
    auto conn2 = runTo(io_, r2->client->TCP("echo.invalid:7"));
    ASSERT_FALSE(conn2);
    EXPECT_NE(findKind<ClosedError>(conn2.error()), nullptr);
    EXPECT_EQ(conn2.error().message(), "connection closed: protocol error: invalid padding length");
    (void)r->client->Close();
    (void)r2->client->Close();
  }
}

TEST_F(Hy2Interop, SequentialAndConcurrentStreamsAreByteExact) {
  auto& s = startServer();
  Config c = clientConfig(s);
  c.FastOpen = true;
  auto r = connect(c);
  ASSERT_TRUE(r) << r.error().message();
  auto cl = r->client;
  // A fixed seed gives the same sizes and bytes on every run, so a failing iteration can be
  // reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    // Even iterations echo 1 to 200000 random bytes and odd ones download 1 to 300000 bytes, all
    // on the one client in turn.
    if (i % 2 == 0) {
      Bytes data(1 + rng() % 200000);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      auto e = runTo(io_, echoOnce(cl, std::move(data)));
      ASSERT_TRUE(e) << e.error().message();
    } else {
      auto d = runTo(io_, downloadOnce(cl, 1 + rng() % 300000));
      ASSERT_TRUE(d) << d.error().message();
    }
  }
  // 50 at once, half echoes and half downloads, one larger download among them.
  int finished = 0;
  std::vector<std::string> failures;
  for (int i = 0; i < 50; ++i) {
    // Echo tasks get 100000 + i random bytes; download tasks get an empty vector they never use.
    Bytes data(i % 2 == 0 ? 100000 + i : 0);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Stream 1 downloads 32u << 20 = 33554432 bytes; every other download is 250000 + i bytes.
    auto task = i % 2 == 0 ? echoOnce(cl, std::move(data)) : downloadOnce(cl, i == 1 ? 32u << 20 : 250000 + i);
    // The completion handler runs inside pump on the test thread and captures the counters by
    // reference, which outlive pump. The exception pointer is ignored.
    asio::co_spawn(io_, std::move(task), [&, i](std::exception_ptr, Result<void> res) {
      ++finished;
      if (!res) failures.push_back(fmt::format("stream {}: {}", i, res.error().message()));
    });
  }
  // All 50 streams get up to 120 s together; the counter, not pump itself, shows whether they all
  // finished.
  pump(io_, [&] { return finished == 50; }, 120s);
  EXPECT_EQ(finished, 50);
  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
  (void)cl->Close();
}

TEST_F(Hy2Interop, StreamLimitErrorComesThroughUnwrapped) {
  auto& s = startServer({"-max-streams", "2"});
  Config c = clientConfig(s);
  c.FastOpen = true;
  auto r = connect(c);
  ASSERT_TRUE(r) << r.error().message();
  auto cl = r->client;
  std::this_thread::sleep_for(200ms);  // the credit freed by the authentication stream
  std::vector<std::unique_ptr<TCPConn>> open;
  Error limit;
  // Opens up to five streams, keeping each one open, and stops at the first error.
  for (int i = 0; i < 5 && !limit; ++i) {
    auto conn = runTo(io_, cl->TCP("echo.invalid:7"));
    if (conn) {
      open.push_back(std::move(*conn));
    } else {
      limit = conn.error();
    }
  }
  ASSERT_TRUE(limit) << "no stream-limit error after " << open.size() << " streams";
  EXPECT_GE(open.size(), 1u);
  // The limit must arrive as the QUIC StreamLimitError itself, not as the client being closed.
  EXPECT_NE(findKind<quic::StreamLimitError>(limit), nullptr) << limit.message();
  EXPECT_EQ(findKind<ClosedError>(limit), nullptr) << limit.message();
  // Closing a stream gives the credit back; the client stays usable.
  open.clear();
  bool reopened = false;
  // Retries up to 50 times, 50 ms apart, about 2.5 s in all, so that the freed credit has time to
  // come back.
  for (int i = 0; i < 50 && !reopened; ++i) {
    pump(io_, [] { return false; }, 50ms);
    auto conn = runTo(io_, cl->TCP("echo.invalid:7"));
    reopened = conn.ok();
  }
  EXPECT_TRUE(reopened);
  (void)cl->Close();
}

TEST_F(Hy2Interop, BrutalAtTheNegotiatedRateStillCarriesData) {
  // The server offers 500000 and the client's ceiling is 1000000; info.Tx then reports the
  // server's 500000.
  auto& s = startServer({"-cc-rx", "500000"});
  Config c = clientConfig(s);
  c.BandwidthConfig.MaxTx = 1000000;
  auto r = connect(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->info.Tx, 500000u);
  Bytes data(300000);
  // Byte i is i * 7 cut to 8 bits.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto e = runTo(io_, echoOnce(r->client, data));
  EXPECT_TRUE(e) << e.error().message();
  (void)r->client->Close();

  Config c0 = clientConfig(s);  // no ceiling: BBR whatever the server says
  auto r0 = connect(c0);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->info.Tx, 0u);
  (void)r0->client->Close();
}

TEST_F(Hy2Interop, AfterCloseEveryStreamFailsAsClosed) {
  auto& s = startServer();
  auto r = connect(clientConfig(s));
  ASSERT_TRUE(r) << r.error().message();
  auto cl = r->client;
  ASSERT_TRUE(runTo(io_, downloadOnce(cl, 5000)));
  EXPECT_TRUE(cl->Close());
  EXPECT_TRUE(cl->Close());  // again: still fine
  // Lets the close be processed, so the next TCP call meets a closed connection.
  settle(io_);
  auto conn = runTo(io_, cl->TCP("echo.invalid:7"));
  ASSERT_FALSE(conn);
  EXPECT_NE(findKind<ClosedError>(conn.error()), nullptr);
  // rfind starting at position 0 checks that the message begins with "connection closed".
  EXPECT_EQ(conn.error().message().rfind("connection closed", 0), 0u) << conn.error().message();
  EXPECT_TRUE(s.waitLog("closed: Application error 0x100")) << s.log();
}

TEST_F(Hy2Interop, ServerGoneEndsTheClient) {
  auto& s = startServer();
  auto r = connect(clientConfig(s));
  ASSERT_TRUE(r) << r.error().message();
  s.stop();  // closes its connections with 0x100 on the way out
  bool failed = false;
  // Polls up to 100 times, 50 ms apart, until opening a stream fails, because the client learns of
  // the server's close asynchronously.
  for (int i = 0; i < 100 && !failed; ++i) {
    pump(io_, [] { return false; }, 50ms);
    auto conn = runTo(io_, r->client->TCP("echo.invalid:7"));
    if (!conn) {
      failed = true;
      EXPECT_NE(findKind<ClosedError>(conn.error()), nullptr) << conn.error().message();
    }
  }
  EXPECT_TRUE(failed);
}

// ---- waiting until a read would not wait ----

asio::awaitable<void> waitThenMark(TCPConn* c, std::shared_ptr<bool> woke) {
  // Sets the flag once WaitReadable returns, ignoring its result, so the test can watch from pump
  // whether and when the wait ended. The flag is shared so it outlives the detached coroutine.
  co_await c->WaitReadable();
  *woke = true;
}

// Accepts one connection on the origin listener; on error `out` stays empty, and the test treats
// that as no connection.
asio::awaitable<void> acceptOne(asio::ip::tcp::acceptor* a, std::shared_ptr<std::optional<asio::ip::tcp::socket>> out) {
  auto [ec, sock] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
  if (!ec) out->emplace(std::move(sock));
}

// One read of at most 64 bytes, trimmed to what arrived.
asio::awaitable<Result<Bytes>> readOnce(TCPConn* c) {
  Bytes b(64);
  auto n = co_await c->Read(b);
  if (!n) co_return n.error();
  b.resize(*n);
  co_return b;
}

asio::awaitable<Result<void>> writeText(TCPConn* c, std::string text) {
  // The string is taken by value, so its bytes stay valid across the await.
  co_return co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST_F(Hy2Interop, WaitReadableWakesOnDataFinResetAndConnectionEnd) {
  auto& s = startServer();
  // Four things must wake a waiting reader: data from the origin, the origin's FIN, a reset from
  // the origin, and the client closing.
  enum class Cause { OriginSends, OriginFinishes, OriginResets, ClientCloses };
  struct Case {
    const char* name;
    Cause cause;
  };
  const Case cases[] = {
      {"data", Cause::OriginSends},
      {"FIN", Cause::OriginFinishes},
      {"reset", Cause::OriginResets},
      {"connection end", Cause::ClientCloses},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = clientConfig(s);
    c.FastOpen = true;
    auto r = connect(c);
    ASSERT_TRUE(r) << r.error().message();
    // Our own origin behind the server, so the test decides what it does.
    asio::ip::tcp::acceptor origin(io_, {asio::ip::make_address("127.0.0.1"), 0});
    auto accepted = std::make_shared<std::optional<asio::ip::tcp::socket>>();
    asio::co_spawn(io_, acceptOne(&origin, accepted), asio::detached);
    auto conn = runTo(io_, r->client->TCP(fmt::format("127.0.0.1:{}", origin.local_endpoint().port())));
    ASSERT_TRUE(conn) << conn.error().message();
    auto woke = std::make_shared<bool>(false);
    // The wait starts before the origin has even accepted, so it begins with nothing to read.
    asio::co_spawn(io_, waitThenMark(conn->get(), woke), asio::detached);
    pump(io_, [&] { return accepted->has_value(); }, 10s);
    ASSERT_TRUE(accepted->has_value());
    // The server's answer has arrived by now; it alone must not end the wait.
    pump(io_, [&] { return *woke; }, 300ms);
    EXPECT_FALSE(*woke) << "woke before anything readable came";

    auto& sock = **accepted;
    boost::system::error_code ec;
    switch (tc.cause) {
      case Cause::OriginSends:
        // Each cause acts on the origin socket, except ClientCloses, which ends the client itself.
        asio::write(sock, asio::buffer(std::string_view("hello")), ec);
        break;
      case Cause::OriginFinishes:
        sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        break;
      case Cause::OriginResets:
        // Linger on with a zero timeout makes close send a TCP reset instead of a FIN; the read
        // below expects it as resetByPeer.
        sock.set_option(asio::socket_base::linger(true, 0), ec);
        sock.close(ec);
        break;
      case Cause::ClientCloses:
        (void)r->client->Close();
        break;
    }
    // Checks only the socket calls; ClientCloses leaves ec unset.
    ASSERT_FALSE(ec) << ec.message();
    pump(io_, [&] { return *woke; }, 10s);
    ASSERT_TRUE(*woke);

    // The read after waking must match the cause: the data, eof for a FIN, resetByPeer for a
    // reset, and any error other than eof when the connection ended.
    auto got = runTo(io_, readOnce(conn->get()));
    switch (tc.cause) {
      case Cause::OriginSends:
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(std::string(got->begin(), got->end()), "hello");
        EXPECT_TRUE((*conn)->established());
        break;
      case Cause::OriginFinishes:
        ASSERT_FALSE(got);
        EXPECT_EQ(findErrorCode(got.error()), asio::error::eof) << got.error().message();
        break;
      case Cause::OriginResets:
        ASSERT_FALSE(got);
        EXPECT_EQ(findErrorCode(got.error()), quic::StreamErrc::resetByPeer) << got.error().message();
        break;
      case Cause::ClientCloses:
        ASSERT_FALSE(got);
        EXPECT_NE(findErrorCode(got.error()), asio::error::eof) << got.error().message();
        break;
    }
    (*conn)->Close();
    (void)r->client->Close();
    // Lets both closes be processed before the next case connects again.
    settle(io_);
  }
}

TEST_F(Hy2Interop, WaitReadableOnARefusedFastOpenStreamLeavesTheRefusalToRead) {
  auto& s = startServer();
  Config c = clientConfig(s);
  c.FastOpen = true;
  auto r = connect(c);
  ASSERT_TRUE(r) << r.error().message();
  auto conn = runTo(io_, r->client->TCP("127.0.0.1:1"));
  ASSERT_TRUE(conn) << conn.error().message();
  auto woke = std::make_shared<bool>(false);
  asio::co_spawn(io_, waitThenMark(conn->get(), woke), asio::detached);
  // With fast open and a refused port, the server's refusal is the only thing that can make this
  // stream readable.
  pump(io_, [&] { return *woke; }, 10s);
  ASSERT_TRUE(*woke);
  EXPECT_FALSE((*conn)->established());
  // Every read reports the refusal, not only the first.
  for (int i = 0; i < 2; ++i) {
    auto got = runTo(io_, readOnce(conn->get()));
    ASSERT_FALSE(got);
    EXPECT_NE(findKind<DialError>(got.error()), nullptr) << got.error().message();
    EXPECT_EQ(got.error().message(), "dial error: dial tcp 127.0.0.1:1: connect: connection refused");
  }
  // A wait after the refusal does not wait.
  auto again = std::make_shared<bool>(false);
  // A second wait on the same stream must return at once, because the stored refusal is still
  // there to read.
  asio::co_spawn(io_, waitThenMark(conn->get(), again), asio::detached);
  pump(io_, [&] { return *again; }, 10s);
  EXPECT_TRUE(*again);
  // Data that follows at once is read behind the answer.
  auto ok = runTo(io_, r->client->TCP("echo.invalid:7"));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(runTo(io_, writeText(ok->get(), "ping")));
  auto w2 = std::make_shared<bool>(false);
  asio::co_spawn(io_, waitThenMark(ok->get(), w2), asio::detached);
  pump(io_, [&] { return *w2; }, 10s);
  ASSERT_TRUE(*w2);
  Bytes all;
  // Reads until four bytes are in, since the echo may arrive in pieces.
  while (all.size() < 4) {
    auto got = runTo(io_, readOnce(ok->get()));
    ASSERT_TRUE(got) << got.error().message();
    all.insert(all.end(), got->begin(), got->end());
  }
  EXPECT_EQ(std::string(all.begin(), all.end()), "ping");
  (*conn)->Close();
  (*ok)->Close();
  (void)r->client->Close();
}

}  // namespace
}  // namespace ovry::hy2
