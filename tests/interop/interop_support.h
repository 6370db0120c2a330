#pragma once
// Small helpers the interop tests share: reading a peer's files, finding the
// built peers, and driving an io_context from a plain test body (gtest
// assertions cannot live inside coroutines).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/error.h"

namespace ovry::test {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The peers' folder: $OVRY_PEER_BIN, else what scripts/build-peers.sh prints
// (it builds them when Go and the packages are there); empty when neither.
inline std::string peerBin() {
  if (const char* e = std::getenv("OVRY_PEER_BIN"); e && *e) return e;
  const char* src = std::getenv("OVRY_SOURCE_DIR");
  if (!src) return {};
  std::string cmd = std::string("OVRY_SKIP_DEPS=1 '") + src + "/scripts/build-peers.sh' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[4096];
  std::string out;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// "host:port" as a peer writes it to its address file.
inline boost::asio::ip::udp::endpoint parseEndpoint(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return {};
  return {boost::asio::ip::make_address(text.substr(0, colon)),
          static_cast<uint16_t>(std::stoi(text.substr(colon + 1)))};
}

// Waits (up to 5 s) for a peer to write the address it bound to `file`, then
// reads it; a port of 0 when it never did.
inline boost::asio::ip::udp::endpoint waitForAddressFile(const std::filesystem::path& file) {
  for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!std::filesystem::exists(file)) return {};
  return parseEndpoint(readFile(file));
}

// Runs the io_context until `done` holds or the limit passes (a guard against
// a hang, not a speed check). Handlers parked inside the transport do not
// count as work, so a stopped context is restarted rather than left idle.
template <class Pred>
void pump(boost::asio::io_context& io, Pred done, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.run_for(20ms);
    if (io.stopped()) {
      io.restart();
      std::this_thread::sleep_for(1ms);
    }
  }
}

// Runs one coroutine on the io_context to its end (or the limit).
template <class T>
Result<T> runTo(boost::asio::io_context& io, boost::asio::awaitable<Result<T>> task,
                std::chrono::seconds limit = std::chrono::seconds(120)) {
  struct State {
    Result<T> out = makeError("did not finish in time");
    bool done = false;
  };
  auto st = std::make_shared<State>();
  boost::asio::co_spawn(io, std::move(task), [st](std::exception_ptr e, Result<T> r) {
    st->done = true;
    st->out = e ? Result<T>(makeError("exception")) : std::move(r);
  });
  pump(io, [&] { return st->done; }, limit);
  return std::move(st->out);
}

}  // namespace ovry::test
