// One download with our QUIC client, for bench/quic/run.sh, which runs it
// side by side with other clients and measures each process the same way.
//
//   quic_download h3 HOST PORT PATH CA_FILE         HTTP/3 GET, body counted
//   quic_download hy2 HOST:PORT CA_FILE PASSWORD N  Hysteria 2 stream from
//                                                   source-N.invalid, pattern checked
//
// Prints one JSON line: {"ok":true,"bytes":N,"seconds":S} (or an error).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "hy2/client.h"
#include "quic/connection.h"
#include "quic/http3.h"

namespace asio = boost::asio;
using namespace ovry;

namespace {

struct Outcome {
  Error err;
  uint64_t bytes = 0;
  double seconds = 0;
};

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

asio::awaitable<void> getH3(asio::ip::udp::endpoint server, std::string path, std::string ca, Outcome* out) {
  auto ex = co_await asio::this_coro::executor;
  auto t0 = std::chrono::steady_clock::now();
  quic::ConnectionConfig cfg;
  cfg.tls.serverName = "localhost";
  cfg.tls.rootCasPem = std::move(ca);
  cfg.tls.alpn = {"h3"};
  asio::ip::udp::socket sock(ex, asio::ip::udp::endpoint(server.address(), 0));
  auto conn = co_await quic::Connection::dial(std::move(sock), server, cfg);
  if (!conn) {
    out->err = conn.error();
    co_return;
  }
  auto h3 = co_await quic::H3Client::start(*conn);
  if (!h3) {
    out->err = h3.error();
    co_return;
  }
  quic::H3Request req;
  req.authority = "localhost";
  req.path = std::move(path);
  uint64_t* bytes = &out->bytes;
  auto resp = co_await (*h3)->request(req, [bytes](quic::ByteView b) { *bytes += b.size(); });
  out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!resp) out->err = resp.error();
  else if (resp->status != 200) out->err = errorf("status {}", resp->status);
  co_await (*conn)->close(0x100);
}

asio::awaitable<void> getHy2(asio::ip::udp::endpoint server, std::string ca, std::string password, uint64_t n,
                             Outcome* out) {
  auto t0 = std::chrono::steady_clock::now();
  hy2::Config c;
  c.ServerAddr = server;
  c.Auth = std::move(password);
  c.TLSConfig.RootCAs = std::move(ca);
  auto r = co_await hy2::NewClient(std::move(c));
  if (!r) {
    out->err = r.error();
    co_return;
  }
  auto client = r->client;
  auto conn = co_await client->TCP(fmt::format("source-{}.invalid:1", n));
  if (!conn) {
    out->err = conn.error();
    (void)client->Close();
    co_return;
  }
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t off = 0;
  std::vector<uint8_t> pattern(buf.size() + 251);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i % 251);
  for (;;) {
    auto got = co_await (*conn)->Read(buf);
    if (!got) {
      if (findErrorCode(got.error()) != asio::error::eof) out->err = got.error();
      break;
    }
    // The peer's test pattern: byte i of the stream is i mod 251, compared
    // a read at a time against a table (the Go clients check it the same
    // way), so the check costs little next to the transport.
    const size_t phase = off % 251;
    if (std::memcmp(buf.data(), pattern.data() + phase, *got) != 0) {
      size_t i = 0;
      while (buf[i] == pattern[phase + i]) ++i;
      out->err = errorf("pattern differs at byte {}", off + i);
    }
    off += *got;
    if (out->err) break;
  }
  out->bytes = off;
  out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!out->err && off != n) out->err = errorf("got {} of {} bytes", off, n);
  (*conn)->Close();
  (void)client->Close();
}

asio::ip::udp::endpoint parseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)), static_cast<uint16_t>(std::stoi(text.substr(colon + 1)))};
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  asio::io_context io(1);  // one thread, as the program runs it
  Outcome out;
  try {
    if (mode == "h3" && argc == 6) {
      asio::ip::udp::endpoint ep(asio::ip::make_address(argv[2]), static_cast<uint16_t>(std::stoi(argv[3])));
      asio::co_spawn(io, getH3(ep, argv[4], readFile(argv[5]), &out), asio::detached);
    } else if (mode == "hy2" && argc == 6) {
      asio::co_spawn(io, getHy2(parseEndpoint(argv[2]), readFile(argv[3]), argv[4], std::stoull(argv[5]), &out),
                     asio::detached);
    } else {
      std::fprintf(stderr,
                   "usage: quic_download h3 HOST PORT PATH CA_FILE\n"
                   "       quic_download hy2 HOST:PORT CA_FILE PASSWORD BYTES\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bad arguments: %s\n", e.what());
    return 2;
  }
  io.run_for(std::chrono::minutes(10));
  if (out.err || out.bytes == 0) {
    std::string line = "{\"ok\":false,\"error\":";
    appendJsonString(line, out.err ? out.err.message() : "nothing received");
    std::printf("%s}\n", line.c_str());
    return 1;
  }
  std::printf("{\"ok\":true,\"bytes\":%llu,\"seconds\":%.3f}\n", static_cast<unsigned long long>(out.bytes),
              out.seconds);
  return 0;
}
