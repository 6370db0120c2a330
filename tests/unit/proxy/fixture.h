#pragma once
// A running tunnel client on loopback with a fake session whose "tunnel"
// streams are plain TCP connections, plus a local echo server and a blocking
// test client for driving the inbounds byte by byte.

#include <boost/asio.hpp>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/client.h"

namespace ovry::proxy::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

class FakeSession : public TunnelSession {
 public:
  asio::awaitable<Result<std::unique_ptr<ByteStream>>> TCP(std::string address) override;
  void Close() override { closed = true; }

  std::mutex mu;
  std::vector<std::string> opened;  // addresses asked for, in order
  std::atomic<bool> fail{false};
  std::atomic<bool> closed{false};
  std::vector<std::string> openedCopy() {
    std::lock_guard lk(mu);
    return opened;
  }
};

// Echo server on 127.0.0.1 with its own thread; echoes each connection's bytes.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  unsigned short port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  unsigned short port_;
  std::thread th_;
};

// The client under test on its own network thread.
class Harness {
 public:
  explicit Harness(route::Mode mode = route::ModeGlobal, bool http = true);
  ~Harness();

  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<Client> client;
  std::vector<std::string> directDialsCopy();
  std::vector<std::string> events();
  unsigned short socksPort() const;
  unsigned short httpPort() const;

  asio::io_context io;

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> directDials_;
  std::thread th_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
};

// Blocking helpers for the test side.
tcp::socket connectTo(asio::io_context& io, unsigned short port);
void sendBytes(tcp::socket& s, const std::vector<uint8_t>& b);
void sendText(tcp::socket& s, std::string_view t);
// Reads until the peer closes (or `limit` bytes); returns what arrived.
std::string readAll(tcp::socket& s, size_t limit = 1 << 20);
std::string readExactly(tcp::socket& s, size_t n);

}  // namespace ovry::proxy::testing
