#pragma once
// The Hysteria 2 client session: connects to one server over QUIC,
// authenticates with an HTTP/3 request, installs the congestion controller
// the server's answer calls for, and then opens one QUIC stream per proxied
// TCP connection. A client never reconnects: once its connection has ended,
// every later TCP call fails and the owner builds a new client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "hy2/config.h"
#include "hy2/protocol.h"

namespace ovry::quic {
class Connection;
class Stream;
}  // namespace ovry::quic

namespace ovry::hy2 {

// Installs the controllers on a connection.
void useBBR(quic::Connection& conn);
void useBrutal(quic::Connection& conn, uint64_t tx);

// A QUIC stream whose close releases both directions: reading is cancelled
// with code 0, then the sending side finishes.
class QStream {
 public:
  explicit QStream(std::shared_ptr<quic::Stream> s) : s_(std::move(s)) {}
  ~QStream();
  QStream(const QStream&) = delete;
  QStream& operator=(const QStream&) = delete;

  quic::Stream& stream() { return *s_; }
  // Reads at least one byte; the stream's own error code on failure
  // (boost::asio::error::eof at its end).
  boost::asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> buf);
  boost::asio::awaitable<Result<void>> writeAll(std::span<const uint8_t> buf);
  void Close();

 private:
  std::shared_ptr<quic::Stream> s_;
  bool closed_ = false;
};

// What TCP returns: a stream-oriented connection to the destination. Read
// and Write may run at the same time on different tasks; only the reading
// side reads the server's answer.
class TCPConn {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

  TCPConn(std::unique_ptr<QStream> orig, boost::asio::ip::udp::endpoint local, boost::asio::ip::udp::endpoint remote,
          bool established);

  // With fast open, the first read first takes the server's answer: a
  // refusal comes back as a DialError, a failure to read it unchanged.
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  // Completes once Read would not wait for the stream. A fast-open conn takes
  // the server's answer here as soon as it arrives, so that a relay holds no
  // buffer until payload follows; a refusal or a failure is kept for Read.
  // Runs on the reading side, never at the same time as Read.
  boost::asio::awaitable<void> WaitReadable();
  // Writes all of buf; never waits for the server's answer.
  boost::asio::awaitable<Result<void>> Write(std::span<const uint8_t> buf);
  void Close();

  boost::asio::ip::udp::endpoint LocalAddr() const { return PseudoLocalAddr; }
  boost::asio::ip::udp::endpoint RemoteAddr() const { return PseudoRemoteAddr; }
  // Absolute times; TimePoint{} clears.
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  bool established() const { return Established; }

 private:
  std::unique_ptr<QStream> Orig;
  boost::asio::ip::udp::endpoint PseudoLocalAddr;
  boost::asio::ip::udp::endpoint PseudoRemoteAddr;
  bool Established;
  Error answerError_;  // the server's answer failed or refused (fast open)
};

class Client {
 public:
  virtual ~Client() = default;
  // Opens a stream to "host:port" (sent to the server unresolved).
  virtual boost::asio::awaitable<Result<std::unique_ptr<TCPConn>>> TCP(std::string address) = 0;
  // Closes the connection with 0x100; always succeeds. Any thread.
  virtual Result<void> Close() = 0;
};

struct Connected {
  std::shared_ptr<Client> client;
  HandshakeInfo info;
};

// Verifies and fills the configuration, then connects and authenticates on
// the calling coroutine's executor. On any failure nothing stays open.
boost::asio::awaitable<Result<Connected>> NewClient(Config config);

// A stream-limit error of the transport passes through as it is (the caller
// may retry once streams free up); anything else becomes a ClosedError.
Error wrapIfConnectionClosed(Error err);

}  // namespace ovry::hy2
