#pragma once
// Our QUIC transport against the Go test peer (hy2server), for tests that
// need a long transfer through it: finding and starting the peer, dialling
// and authenticating, and pattern downloads and uploads through its
// built-in targets.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/varint.h"
#include "interop_support.h"
#include "peer_process.h"
#include "quic/connection.h"
#include "quic/http3.h"
#include "quic/stream.h"

namespace ovry::quic::peertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovry::test::readFile;
using ovry::test::peerBin;
using ovry::test::pump;
inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Transfer {
  uint64_t downloaded = 0;
  uint64_t uploaded = 0;
  uint64_t ourKeyUpdates = 0;  // phase changes, ours and the peer's
  size_t datagramSize = 0;      // at the end
  Error err;
};

inline asio::awaitable<Result<uint64_t>> readVarint(Stream& st) {
  std::array<uint8_t, 8> b{};
  auto [ec, n] = co_await asio::async_read(st, asio::buffer(b.data(), 1), tuple);
  if (ec) co_return errorf("read: {}", ec.message());
  size_t len = varintLenFromFirstByte(b[0]);
  if (len > 1) {
    auto [ec2, n2] = co_await asio::async_read(st, asio::buffer(b.data() + 1, len - 1), tuple);
    if (ec2) co_return errorf("read: {}", ec2.message());
  }
  auto v = varintParse(ByteView(b.data(), len));
  if (!v) co_return makeError("bad varint");
  co_return v->value;
}

// Opens a proxied stream to one of the peer's built-in targets and reads
// its answer.
inline asio::awaitable<Result<std::shared_ptr<Stream>>> openTarget(std::shared_ptr<Connection> conn, std::string target) {
  auto s = co_await conn->openStream();
  if (!s) co_return errorf("open: {}", s.error());
  auto st = *s;
  Bytes req = {0x44, 0x01};
  uint8_t v[8];
  req.insert(req.end(), v, v + varintPut(v, target.size()));
  req.insert(req.end(), target.begin(), target.end());
  req.push_back(0);
  auto [wec, wn] = co_await asio::async_write(*st, asio::buffer(req), tuple);
  if (wec) co_return errorf("request: {}", wec.message());
  uint8_t status = 0;
  auto [ec, n] = co_await asio::async_read(*st, asio::buffer(&status, 1), tuple);
  if (ec) co_return errorf("response: {}", ec.message());
  for (int field = 0; field < 2; ++field) {  // message, padding
    auto len = co_await readVarint(*st);
    if (!len) co_return len.error();
    std::string skip(*len, '\0');
    if (*len) {
      auto [ec2, n2] = co_await asio::async_read(*st, asio::buffer(skip), tuple);
      if (ec2) co_return errorf("response: {}", ec2.message());
    }
  }
  if (status != 0) co_return errorf("refused by the peer");
  co_return st;
}

// Downloads `down` pattern bytes (byte i is i mod 251) and uploads `up`
// bytes at the same time on a second stream.
inline asio::awaitable<Result<void>> download(std::shared_ptr<Connection> conn, uint64_t down, Transfer* t) {
  auto s = co_await openTarget(conn, "source-" + std::to_string(down) + ".invalid:1");
  if (!s) co_return s.error();
  auto st = *s;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await st->async_read_some(asio::buffer(buf), tuple);
    if (ec == asio::error::eof) break;
    if (ec) co_return errorf("download after {} bytes: {}", t->downloaded, ec.message());
    for (size_t i = 0; i < n; ++i)
      if (buf[i] != static_cast<uint8_t>((t->downloaded + i) % 251))
        co_return errorf("download: wrong byte at offset {}", t->downloaded + i);
    t->downloaded += n;
  }
  co_return Result<void>();
}

inline asio::awaitable<Result<void>> upload(std::shared_ptr<Connection> conn, uint64_t up, Transfer* t) {
  auto s = co_await openTarget(conn, "discard.invalid:1");
  if (!s) co_return s.error();
  auto st = *s;
  std::vector<uint8_t> buf(64 * 1024, 0x5a);
  while (t->uploaded < up) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), up - t->uploaded));
    auto [ec, k] = co_await asio::async_write(*st, asio::buffer(buf.data(), n), tuple);
    if (ec) co_return errorf("upload after {} bytes: {}", t->uploaded, ec.message());
    t->uploaded += k;
  }
  st->closeWrite();
  co_return Result<void>();
}

// Dials with the peer's certificate as the only root, authenticates, then
// downloads `down` and uploads `up` bytes at once; figures go to `t`.
inline asio::awaitable<Result<void>> transfer(asio::ip::udp::endpoint server, std::string cert, ConnectionConfig cfg,
                                       uint64_t down, uint64_t up, Transfer* t) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex, asio::ip::udp::endpoint(server.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0));
  cfg.tls.serverName = "hysteria";
  cfg.tls.rootCasPem = std::move(cert);
  cfg.tls.alpn = {"h3"};
  auto c = co_await Connection::dial(std::move(sock), server, cfg);
  if (!c) co_return errorf("dial: {}", c.error());
  auto conn = *c;
  auto h = co_await H3Client::start(conn);
  if (!h) co_return errorf("http3: {}", h.error());
  H3Request req;
  req.method = "POST";
  req.authority = "hysteria";
  req.path = "/auth";
  req.headers = {{"hysteria-auth", "secret"}, {"hysteria-cc-rx", "0"}};
  auto r = co_await (*h)->request(std::move(req));
  if (!r) co_return errorf("auth: {}", r.error());
  if (r->status != 233) co_return errorf("auth: status {}", r->status);

  struct Part {
    Result<void> result = makeError("unfinished");
    bool done = false;
  };
  auto partDown = std::make_shared<Part>();
  auto partUp = std::make_shared<Part>();
  asio::co_spawn(ex, download(conn, down, t), [partDown](std::exception_ptr, Result<void> r) {
    partDown->result = std::move(r);
    partDown->done = true;
  });
  asio::co_spawn(ex, upload(conn, up, t), [partUp](std::exception_ptr, Result<void> r) {
    partUp->result = std::move(r);
    partUp->done = true;
  });
  asio::steady_timer wait(ex);
  while (!(partDown->done && partUp->done) && !conn->closed()) {
    wait.expires_after(10ms);
    co_await wait.async_wait(tuple);
  }
  // Let the last acknowledgements settle so the peer has seen every phase.
  wait.expires_after(200ms);
  co_await wait.async_wait(tuple);
  t->ourKeyUpdates = conn->stats().keyUpdates;
  t->datagramSize = conn->maxPacketSize();
  conn->closeAsync(0x100);
  if (!partDown->done || !partUp->done) co_return errorf("connection ended: {}", conn->closeError());
  if (!partDown->result) co_return partDown->result.error();
  if (!partUp->result) co_return partUp->result.error();
  co_return Result<void>();
}

// Where and how the peer runs.
struct PeerRun {
  std::vector<std::string> prefix;  // e.g. {"ip", "netns", "exec", NAME}
  std::string listen;                // -listen; empty: the peer's loopback default
  std::vector<std::string> extra;    // more hy2server flags
};

// Starts hy2server in `dir`, runs transfer() against it and stops it; the
// peer's log goes to `log`.
inline Result<void> runTransfer(const std::string& bin, const fs::path& dir, const PeerRun& run, ConnectionConfig cfg,
                                uint64_t down, uint64_t up, Transfer& t, std::string& log) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> argv = run.prefix;
  argv.push_back(bin + "/hy2server");
  for (const char* a : {"-password", "secret", "-cert-file"}) argv.push_back(a);
  argv.push_back((dir / "cert.pem").string());
  argv.push_back("-addr-file");
  argv.push_back((dir / "addr").string());
  if (!run.listen.empty()) argv.insert(argv.end(), {"-listen", run.listen});
  argv.insert(argv.end(), run.extra.begin(), run.extra.end());
  test::PeerProcess peer;
  if (!peer.start(argv, dir / "log")) return makeError("cannot start hy2server");
  auto server = ovry::test::waitForAddressFile(dir / "addr");
  if (server.port() == 0) {
    peer.stop();
    log = readFile(dir / "log");
    return makeError("hy2server did not start");
  }
  asio::io_context io;
  bool finished = false;
  Result<void> result = makeError("did not finish");
  asio::co_spawn(io, transfer(server, readFile(dir / "cert.pem"), std::move(cfg), down, up, &t),
                 [&](std::exception_ptr e, Result<void> r) {
                   finished = true;
                   result = e ? Result<void>(makeError("exception")) : std::move(r);
                 });
  pump(io, [&] { return finished; }, 300s);
  pump(io, [] { return false; }, 1s);  // the close goes out
  peer.stop();
  log = readFile(dir / "log");
  return result;
}

}  // namespace ovry::quic::peertest
