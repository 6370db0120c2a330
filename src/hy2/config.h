#pragma once
// The Hysteria 2 client's configuration with its checks and defaults, the
// handshake outcome, and the choice of congestion controller that follows
// from the server's answer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hy2/protocol.h"

namespace ovry::hy2 {

inline constexpr uint64_t defaultStreamReceiveWindow = 8388608;  // 8 MiB
inline constexpr uint64_t defaultConnReceiveWindow = 20971520;   // 20 MiB
inline constexpr std::chrono::seconds defaultMaxIdleTimeout{30};
inline constexpr std::chrono::seconds defaultKeepAlivePeriod{10};
inline constexpr uint64_t minReceiveWindow = 16384;

inline constexpr uint64_t closeErrCodeOK = 0x100;
inline constexpr uint64_t closeErrCodeProtocolError = 0x101;

// Makes the UDP socket a connection runs on.
class ConnFactory {
 public:
  virtual ~ConnFactory() = default;
  virtual Result<boost::asio::ip::udp::socket> New(boost::asio::any_io_executor ex,
                                                   const boost::asio::ip::udp::endpoint& serverAddr) = 0;
};

// A socket on any local address with a port the system picks. Only the
// server address's family is looked at: an IPv4 socket cannot reach an IPv6
// server and the other way round on every platform we build for.
class DefaultConnFactory final : public ConnFactory {
 public:
  Result<boost::asio::ip::udp::socket> New(boost::asio::any_io_executor ex,
                                           const boost::asio::ip::udp::endpoint& serverAddr) override;
};

struct TLSConfig {
  // Empty: the HTTP/3 request's authority ("hysteria") is the server name.
  std::string ServerName;
  bool InsecureSkipVerify = false;
  // Extra check on the server's raw DER certificates, leaf first.
  std::function<Error(const std::vector<std::vector<uint8_t>>& rawCerts)> VerifyPeerCertificate;
  // Trusted roots in PEM; absent means the system's roots.
  std::optional<std::string> RootCAs;
};

struct QUICConfig {
  // Bytes; 0 takes the default.
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  // Zero takes the default.
  std::chrono::nanoseconds MaxIdleTimeout{0};
  std::chrono::nanoseconds KeepAlivePeriod{0};
  bool DisablePathMTUDiscovery = false;
};

struct BandwidthConfig {
  // Bytes per second; 0 states no limit.
  uint64_t MaxTx = 0;
  uint64_t MaxRx = 0;
};

struct Config {
  std::shared_ptr<hy2::ConnFactory> ConnFactory;
  std::optional<boost::asio::ip::udp::endpoint> ServerAddr;
  std::string Auth;
  hy2::TLSConfig TLSConfig;
  hy2::QUICConfig QUICConfig;
  hy2::BandwidthConfig BandwidthConfig;
  bool FastOpen = false;

  bool filled = false;
};

// Checks the record and fills its defaults in place, once: a filled record
// passes at once. The first failing field comes back as a ConfigError.
Result<void> verifyAndFill(Config& c);

struct HandshakeInfo {
  bool UDPEnabled = false;
  uint64_t Tx = 0;  // negotiated send rate in bytes per second; 0 with BBR
};

// Which controller a server's answer calls for.
struct CongestionChoice {
  bool brutal = false;
  uint64_t tx = 0;
};
CongestionChoice chooseCongestion(const AuthResponse& resp, uint64_t maxTx);

}  // namespace ovry::hy2
