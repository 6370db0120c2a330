// A download client for tests/peer/impairtest.sh: connects through our
// Hysteria 2 client session, opens one TCP stream to TARGET through the
// tunnel, reads SIZE bytes and checks each against the test pattern (byte i
// is i mod 251). Prints one JSON line; exits 0 only when every byte arrived
// and was right.
//
//   impair_client SERVER_ADDR CA_FILE PASSWORD TARGET SIZE [--upload] [--brutal-mbps N] [--timeout S]
//
// --upload turns the transfer round so that our sender (and so our
// congestion controller) carries the bulk: TARGET is then an HTTP origin
// (tcptool http) and SIZE pattern bytes are POSTed to its /upload, which
// answers with the count and SHA-256 of what it read; both must match ours.
//
// --brutal-mbps gives the session a send limit, so a server announcing a
// receive rate makes it install Brutal (the run fails when it does not);
// without it the session runs BBR.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "hy2/client.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string server;
  std::string caFile;
  std::string password;
  std::string target;
  uint64_t size = 0;
  uint64_t brutalMbps = 0;
  int timeoutSeconds = 900;
  bool upload = false;
};

struct Outcome {
  bool ok = false;
  std::string error;
  uint64_t bytes = 0;
  double seconds = 0;
  double handshakeMs = 0;
  std::string sha256;
  bool brutal = false;
};

bool parseUint(const std::string& s, uint64_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtoull(s.c_str(), &end, 10);
  return end && *end == '\0';
}

bool parseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--upload") {
      o.upload = true;
    } else if ((a == "--brutal-mbps" || a == "--timeout") && i + 1 < argc) {
      uint64_t v = 0;
      if (!parseUint(argv[++i], v)) return false;
      if (a == "--brutal-mbps") o.brutalMbps = v;
      else o.timeoutSeconds = static_cast<int>(v);
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 5) return false;
  o.server = pos[0];
  o.caFile = pos[1];
  o.password = pos[2];
  o.target = pos[3];
  return parseUint(pos[4], o.size);
}

ovry::Result<asio::ip::udp::endpoint> parseEndpoint(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return ovry::errorf("server address {}: no port", s);
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  uint64_t port = 0;
  if (ec || !parseUint(s.substr(colon + 1), port) || port == 0 || port > 65535)
    return ovry::errorf("server address {}: not IP:PORT", s);
  return asio::ip::udp::endpoint(addr, static_cast<uint16_t>(port));
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

// POSTs o.size pattern bytes and checks the origin's count and digest.
asio::awaitable<void> upload(const Options& o, ovry::hy2::TCPConn& conn, Outcome* out) {
  const std::string head = fmt::format(
      "POST /upload HTTP/1.1\r\nHost: impair.invalid\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      o.size);
  const auto s0 = Clock::now();
  auto w = co_await conn.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (!w) {
    out->error = fmt::format("write request: {}", w.error());
    co_return;
  }
  gnutls_hash_hd_t hash = nullptr;
  gnutls_hash_init(&hash, GNUTLS_DIG_SHA256);
  // 251 * 1024 bytes: every chunk starts at pattern phase 0.
  std::vector<uint8_t> chunk(251 * 1024);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i % 251);
  uint64_t sent = 0;
  while (sent < o.size) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), o.size - sent));
    auto r = co_await conn.Write(std::span<const uint8_t>(chunk.data(), n));
    if (!r) {
      out->error = fmt::format("write at byte {}: {}", sent, r.error());
      break;
    }
    gnutls_hash(hash, chunk.data(), n);
    sent += n;
  }
  uint8_t digest[32];
  gnutls_hash_deinit(hash, digest);
  out->sha256 = hex(digest, sizeof digest);
  out->bytes = sent;
  if (!out->error.empty()) co_return;
  // The answer comes once the origin has read the whole body, so the time
  // until it arrives covers the transfer.
  std::string answer;
  std::vector<uint8_t> buf(4096);
  while (answer.find("sha256=") == std::string::npos || answer.find('\n', answer.find("sha256=")) == std::string::npos) {
    auto n = co_await conn.Read(buf);
    if (!n) {
      out->error = fmt::format("read answer: {} (so far {:?})", n.error(), answer);
      co_return;
    }
    answer.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (answer.size() > 65536) {
      out->error = "answer too long";
      co_return;
    }
  }
  out->seconds = std::chrono::duration<double>(Clock::now() - s0).count();
  const std::string want = fmt::format("bytes={} sha256={}", o.size, out->sha256);
  if (answer.find(want) == std::string::npos) {
    auto at = answer.find("bytes=");
    out->error = fmt::format("origin read {:?}, want {:?}", answer.substr(at == std::string::npos ? 0 : at), want);
    co_return;
  }
  out->ok = true;
}

asio::awaitable<void> download(Options o, ovry::hy2::Config cfg, Outcome* out) {
  const auto t0 = Clock::now();
  auto connected = co_await ovry::hy2::NewClient(std::move(cfg));
  if (!connected) {
    out->error = fmt::format("connect: {}", connected.error());
    co_return;
  }
  out->handshakeMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  out->brutal = connected->info.Tx != 0;
  auto client = connected->client;
  if (o.brutalMbps > 0 && !out->brutal) {
    out->error = "the server's answer did not select Brutal";
    (void)client->Close();
    co_return;
  }
  auto conn = co_await client->TCP(o.target);
  if (!conn) {
    out->error = fmt::format("tcp {}: {}", o.target, conn.error());
    (void)client->Close();
    co_return;
  }
  if (o.upload) {
    co_await upload(o, **conn, out);
    (*conn)->Close();
    (void)client->Close();
    co_return;
  }
  gnutls_hash_hd_t hash = nullptr;
  gnutls_hash_init(&hash, GNUTLS_DIG_SHA256);
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t have = 0;
  uint32_t expect = 0;  // have mod 251
  const auto s0 = Clock::now();
  while (have < o.size) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) {
      out->error = fmt::format("read at byte {}: {}", have, n.error());
      break;
    }
    if (*n > o.size - have) {
      out->error = fmt::format("more than {} bytes", o.size);
      break;
    }
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != expect) {
        out->error = fmt::format("byte {} is {}, want {}", have + i, buf[i], expect);
        break;
      }
      if (++expect == 251) expect = 0;
    }
    if (!out->error.empty()) break;
    gnutls_hash(hash, buf.data(), *n);
    have += *n;
  }
  out->seconds = std::chrono::duration<double>(Clock::now() - s0).count();
  out->bytes = have;
  uint8_t digest[32];
  gnutls_hash_deinit(hash, digest);
  out->sha256 = hex(digest, sizeof digest);
  out->ok = out->error.empty() && have == o.size;
  (*conn)->Close();
  (void)client->Close();
}

std::string jsonText(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\', o += c;
    else if (static_cast<unsigned char>(c) < 0x20) o += fmt::format("\\u{:04x}", c);
    else o += c;
  }
  return o + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: impair_client SERVER_ADDR CA_FILE PASSWORD TARGET SIZE [--brutal-mbps N] [--timeout S]\n");
    return 2;
  }
  auto ep = parseEndpoint(o.server);
  if (!ep) {
    std::printf("{\"ok\":false,\"error\":%s}\n", jsonText(fmt::format("{}", ep.error())).c_str());
    return 1;
  }
  std::ifstream in(o.caFile, std::ios::binary);
  std::stringstream ca;
  ca << in.rdbuf();
  if (!in || ca.str().empty()) {
    std::printf("{\"ok\":false,\"error\":%s}\n", jsonText("cannot read " + o.caFile).c_str());
    return 1;
  }

  ovry::hy2::Config cfg;
  cfg.ServerAddr = *ep;
  cfg.Auth = o.password;
  cfg.TLSConfig.RootCAs = ca.str();
  cfg.BandwidthConfig.MaxTx = o.brutalMbps * 1000000 / 8;

  asio::io_context io(1);  // one thread, as the program runs it
  auto guard = asio::make_work_guard(io);
  Outcome out;
  bool done = false;
  asio::steady_timer limit(io, std::chrono::seconds(o.timeoutSeconds));
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec || done) return;
    out.error = fmt::format("no result within {} s", o.timeoutSeconds);
    io.stop();
  });
  asio::co_spawn(io, download(o, std::move(cfg), &out), [&](std::exception_ptr e) {
    if (e && out.error.empty()) out.error = "exception in the download task";
    done = true;
    limit.cancel();
    // Give the close a moment to leave, then end.
    auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
    t->async_wait([&io, t](boost::system::error_code) { io.stop(); });
  });
  io.run();

  const double mbit = out.seconds > 0 ? out.bytes * 8 / out.seconds / 1e6 : 0;
  std::printf(
      "{\"ok\":%s,\"bytes\":%llu,\"seconds\":%.3f,\"mbitPerSec\":%.1f,\"handshakeMs\":%.1f,\"controller\":\"%s\","
      "\"sha256\":\"%s\"%s%s}\n",
      out.ok ? "true" : "false", static_cast<unsigned long long>(out.bytes), out.seconds, mbit, out.handshakeMs,
      out.brutal ? "brutal" : "bbr", out.sha256.c_str(), out.error.empty() ? "" : ",\"error\":",
      out.error.empty() ? "" : jsonText(out.error).c_str());
  std::fflush(stdout);
  return out.ok ? 0 : 1;
}
