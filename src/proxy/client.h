#pragma once
// The tunnel client: one Hysteria 2 session turned into loopback SOCKS5 and
// HTTP proxy service, with per-connection routing and live traffic counters.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/event.h"
#include "base/stream.h"
#include "route/route.h"

namespace ovry::proxy {

// What a successful Hysteria 2 handshake reports.
struct HandshakeInfo {
  bool UDPEnabled = false;
  uint64_t Tx = 0;
};

// The part of the Hysteria 2 session that the tunnel client uses.
class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  // Opens a proxied TCP stream to "host:port" (sent to the server unresolved).
  virtual boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> TCP(std::string address) = 0;
  virtual void Close() = 0;
};

struct SessionParams {
  boost::asio::ip::udp::endpoint serverAddr;
  std::string auth;
  std::string serverName;
  bool insecure = false;
  bool fastOpen = true;
};

using SessionResult = Result<std::pair<std::shared_ptr<TunnelSession>, HandshakeInfo>>;
// Connects and authenticates a session. The default connects a Hysteria 2
// client; tests put a fake in its place.
using SessionFactory = std::function<boost::asio::awaitable<SessionResult>(SessionParams)>;

using EventSink = std::function<void(const std::string&)>;

struct Config {
  std::string ServerAddr;
  std::string Password;
  std::string SNI;
  bool Insecure = false;
  std::string LocalAddr;
  std::string HTTPLocalAddr;
  route::Mode Mode = route::ModeSmart;
  EventSink OnEvent;
  // Test seams; left empty in the program.
  SessionFactory sessionFactory;
  std::chrono::milliseconds handshakeTimeout{15000};
  std::function<boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>>(std::string)> directDialer;
};

struct Stats {
  int64_t Connected = 0;
  int64_t TotalConns = 0;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  bool UDPEnabled = false;
  uint64_t NegotiatedTx = 0;
  std::string Mode;
  int64_t TunneledNow = 0;
  int64_t DirectNow = 0;
};
// The JSON object of a Stats record, keys in the record's order.
std::string statsJson(const Stats& s);

struct LiveStats {
  std::atomic<int64_t> connected{0};
  std::atomic<int64_t> totalConns{0};
  std::atomic<int64_t> bytesUp{0};
  std::atomic<int64_t> bytesDown{0};
  std::atomic<int64_t> tunneledNow{0};
  std::atomic<int64_t> directNow{0};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connects (within the handshake time-out) and opens the listeners. `cancel`
  // may be null; when set during the handshake, New gives up.
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> New(Config cfg, const Event* cancel = nullptr);

  // Serves the listeners until Close.
  boost::asio::awaitable<Result<void>> Run();
  // Idempotent, callable from any thread.
  Result<void> Close();
  proxy::Stats Stats() const;
  void SetMode(route::Mode m);
  route::Mode mode() const { return static_cast<route::Mode>(mode_.load()); }
  boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> TCP(std::string address);

  // Address the SOCKS5 / HTTP listener is bound to (useful with port 0).
  std::string socksListenAddr() const;
  std::string httpListenAddr() const;

  struct Dialed {
    std::unique_ptr<ByteStream> conn;
    bool direct = false;
  };
  boost::asio::awaitable<Result<Dialed>> dialThroughRoute(std::string host, std::string target);

  void event(const std::string& line) const;

  // Private parts that the inbound handlers share.
  struct Private;

 private:
  Client(Config cfg, std::shared_ptr<TunnelSession> hyc, HandshakeInfo info);

  boost::asio::awaitable<Result<void>> acceptLoop(boost::asio::ip::tcp::acceptor& ln, bool http,
                                                  std::string name);
  boost::asio::awaitable<void> handleSocks5(boost::asio::ip::tcp::socket conn);
  boost::asio::awaitable<void> handleHTTPProxy(boost::asio::ip::tcp::socket conn);
  boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialDirect(std::string target);

  Config cfg_;
  std::shared_ptr<TunnelSession> hyc_;
  HandshakeInfo info_;
  std::optional<boost::asio::ip::tcp::acceptor> ln_;
  std::optional<boost::asio::ip::tcp::acceptor> httpLn_;
  std::shared_ptr<LiveStats> stats_;
  std::atomic<int> mode_;
  std::once_flag stopOnce_;
  Event stopCh_;
};

}  // namespace ovry::proxy
