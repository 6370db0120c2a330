// Our QUIC client and HTTP/3 request against ngtcp2's example server
// (gtlsserver): files fetched byte-exact, with address validation (Retry)
// and with the server dropping some of its packets.

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "peer_process.h"
#include "quic/connection.h"
#include "quic/http3.h"

namespace ovry::quic {
namespace {

namespace fs = std::filesystem;

// Gives lowercase hex with two digits per byte, so {0x0a, 0xff} becomes "0aff". snprintf writes
// the two digits plus a terminator into the 3-byte buffer.
std::string hexOf(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Binds a loopback UDP socket to port 0 so the system picks a port, then returns that port. The
// socket closes on return, so the server can bind the same port.
uint16_t freeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// The outcome of one fetch: the error if any, the HTTP status (0 when no response came), the bytes
// received with their SHA-256 in hex, the seconds since dialing, the connection's stats and the
// negotiated ALPN.
struct Fetch {
  Error err;
  int status = 0;
  uint64_t size = 0;
  std::string sha256;
  double seconds = 0;
  Connection::Stats stats;
  std::string alpn;
};

// Launches gtlsserver on a freshly picked loopback port, serving dir/htdocs with dir's key and
// certificate, and logs to a file named by the port.
class GtlsServer {
 public:
  bool start(const fs::path& dir, const std::string& bin, std::vector<std::string> extra) {
    port_ = freeUdpPort();
    // Fixed flags come first, then `extra`, then the positional address, port, key and certificate
    // in that order.
    std::vector<std::string> argv = {bin, "-q", "-d", (dir / "htdocs").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1");
    argv.push_back(std::to_string(port_));
    argv.push_back((dir / "key.pem").string());
    argv.push_back((dir / "cert.pem").string());
    if (!proc_.start(argv, dir / ("gtlsserver-" + std::to_string(port_) + ".log"))) return false;
    ::usleep(300000);
    return true;
  }
  asio::ip::udp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

 private:
  test::PeerProcess proc_;
  uint16_t port_ = 0;
};

// Suite setup finds the server binary and makes two self-signed localhost certificates: the one
// the server uses and an unrelated one. It also writes two random files and records their SHA-256
// in sha_.
class GtlsInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = test::findPeerBinary("OVRY_GTLSSERVER", {"/usr/sbin/gtlsserver", "/usr/bin/gtlsserver"}, "gtlsserver");
    if (bin_.empty()) {
      skip_ = "gtlsserver not found (install ngtcp2-server, or set OVRY_GTLSSERVER)";
      return;
    }
    dir_ = fs::temp_directory_path() / ("ovry-gtls-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "htdocs");
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
                      (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() + "' >/dev/null 2>&1";
    std::string other = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
                        (dir_ / "other-key.pem").string() + "' -out '" + (dir_ / "other-cert.pem").string() +
                        "' >/dev/null 2>&1";
    // openssl must be runnable; if either certificate cannot be made, the whole suite is skipped.
    if (std::system(cmd.c_str()) != 0 || std::system(other.c_str()) != 0) {
      skip_ = "openssl could not make a test certificate";
      return;
    }
    // 1m.bin is 1048576 bytes and 64m.bin is 67108864. Both sizes are multiples of 8, so the loop
    // fills every byte.
    for (auto [name, size] : {std::pair<const char*, size_t>{"1m.bin", 1 << 20}, {"64m.bin", 64u << 20}}) {
      // Seeding with the size gives each file the same content on every run, and a different
      // content from the other file.
      std::mt19937_64 rng(size);
      std::vector<uint8_t> data(size);
      for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
      }
      std::ofstream(dir_ / "htdocs" / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), size);
      uint8_t d[32];
      gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), d);
      sha_[name] = hexOf(d, 32);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Dials, starts HTTP/3, sends a GET for `path` and hashes the body as it streams in, so the body
  // is never held whole. Each call has its own io_context, runs at most 120 s, and returns even if
  // the coroutine never finished.
  static Fetch fetch(const asio::ip::udp::endpoint& server, const std::string& path, ConnectionConfig cfg = {}) {
    asio::io_context io;
    Fetch out;
    cfg.tls.serverName = "localhost";
    // The server's own certificate is trusted unless the caller supplied roots.
    if (cfg.tls.rootCasPem.empty()) {
      std::ifstream in(dir_ / "cert.pem");
      cfg.tls.rootCasPem.assign(std::istreambuf_iterator<char>(in), {});
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          auto t0 = std::chrono::steady_clock::now();
          auto conn = co_await Connection::dial(std::move(sock), server, cfg);
          if (!conn) {
            out.err = conn.error();
            co_return;
          }
          out.alpn = (*conn)->alpn();
          auto h3 = co_await H3Client::start(*conn);
          if (!h3) {
            out.err = h3.error();
            co_return;
          }
          gnutls_hash_hd_t h;
          gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
          H3Request req;
          req.authority = "localhost";
          req.path = path;
          // The body callback feeds each chunk to the hash and adds its size to the count.
          auto resp = co_await (*h3)->request(req, [&](ByteView b) {
            gnutls_hash(h, b.data(), b.size());
            out.size += b.size();
          });
          uint8_t d[32];
          gnutls_hash_deinit(h, d);
          out.sha256 = hexOf(d, 32);
          // Time covers dialing through the end of the response, not the close.
          out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          if (!resp) {
            out.err = resp.error();
          } else {
            out.status = resp->status;
          }
          // Closes with application code 0x100 and reads the stats only after the close returns.
          co_await (*conn)->close(0x100);
          out.stats = (*conn)->stats();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(120));
    // A status of 0 with no error means the coroutine never reached a response, e.g. because
    // run_for hit its 120 s limit.
    if (!out.err && out.status == 0) out.err = makeError("fetch did not finish");
    return out;
  }

  static inline std::string bin_;
  static inline std::string skip_;
  static inline fs::path dir_;
  static inline std::map<std::string, std::string> sha_;
};

TEST_F(GtlsInterop, GetFilesByteExact) {
  GtlsServer server;
  ASSERT_TRUE(server.start(dir_, bin_, {}));
  for (const char* name : {"1m.bin", "64m.bin"}) {
    Fetch f = fetch(server.endpoint(), std::string("/") + name);
    ASSERT_FALSE(f.err) << name << ": " << f.err.message();
    EXPECT_EQ(f.alpn, "h3");
    EXPECT_EQ(f.status, 200) << name;
    EXPECT_EQ(f.sha256, sha_[name]) << name << " (" << f.size << " bytes)";
    // Prints throughput for information only; 1048576 bytes in 0.5 s prints as 16.8 Mbit/s.
    std::printf("GET %s: %llu bytes in %.3f s (%.1f Mbit/s), %llu packets sent, %llu received, %llu lost\n", name,
                static_cast<unsigned long long>(f.size), f.seconds, f.size * 8 / f.seconds / 1e6,
                static_cast<unsigned long long>(f.stats.packetsSent),
                static_cast<unsigned long long>(f.stats.packetsReceived),
                static_cast<unsigned long long>(f.stats.packetsLost));
  }
  // A missing file is a successful fetch with status 404, not an error.
  Fetch missing = fetch(server.endpoint(), "/no-such-file");
  ASSERT_FALSE(missing.err) << missing.err.message();
  EXPECT_EQ(missing.status, 404);
}

TEST_F(GtlsInterop, RetryAndLoss) {
  // -V makes the server validate our address with a Retry first.
  GtlsServer retry;
  ASSERT_TRUE(retry.start(dir_, bin_, {"-V"}));
  Fetch f = fetch(retry.endpoint(), "/1m.bin");
  ASSERT_FALSE(f.err) << f.err.message();
  // stats.retried shows the connection really went through a Retry.
  EXPECT_TRUE(f.stats.retried);
  EXPECT_EQ(f.sha256, sha_["1m.bin"]);

  // The server drops 3% of what it sends: the handshake and the transfer
  // still complete through retransmission.
  GtlsServer lossy;
  ASSERT_TRUE(lossy.start(dir_, bin_, {"--tx-loss=0.03"}));
  Fetch g = fetch(lossy.endpoint(), "/1m.bin");
  ASSERT_FALSE(g.err) << g.err.message();
  EXPECT_EQ(g.sha256, sha_["1m.bin"]);
}

TEST_F(GtlsInterop, UntrustedCertificateFails) {
  GtlsServer server;
  ASSERT_TRUE(server.start(dir_, bin_, {}));
  ConnectionConfig cfg;
  // A root set that does not contain the server's certificate.
  std::ifstream in(dir_ / "other-cert.pem");
  cfg.tls.rootCasPem.assign(std::istreambuf_iterator<char>(in), {});
  Fetch f = fetch(server.endpoint(), "/1m.bin", cfg);
  ASSERT_TRUE(f.err);
  // Checks only that the message mentions a certificate.
  EXPECT_NE(f.err.message().find("certificate"), std::string::npos) << f.err.message();

  // Skipping verification accepts it; an extra check can still refuse.
  cfg.tls.insecureSkipVerify = true;
  // The check refuses every certificate list, empty or not, so even with verification skipped this
  // fetch must fail.
  cfg.tls.verifyPeerCertificate = [](const std::vector<Bytes>& certs) -> Error {
    return certs.empty() ? makeError("no certificate") : makeError("pinned certificate mismatch");
  };
  Fetch g = fetch(server.endpoint(), "/1m.bin", cfg);
  ASSERT_TRUE(g.err);
  cfg.tls.verifyPeerCertificate = nullptr;
  // With the check removed, skipping verification alone accepts the untrusted certificate.
  Fetch h = fetch(server.endpoint(), "/1m.bin", cfg);
  EXPECT_FALSE(h.err) << h.err.message();
}

}  // namespace
}  // namespace ovry::quic
