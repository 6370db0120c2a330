#pragma once
// How the transport reports failures: error kinds for Result-returning calls
// (connection closed with its code and reason, stream limit) and an Asio
// error category for the stream operations.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ovry::quic {

// Error codes of stream operations.
enum class StreamErrc {
  connectionClosed = 1,  // the connection ended; Connection::closeError() tells why
  resetByPeer,           // the server sent RESET_STREAM (code: Stream::peerResetCode)
  stoppedByPeer,         // the server sent STOP_SENDING
  readCancelled,         // we cancelled reading (STOP_SENDING sent)
  writeCancelled,        // we reset the sending side, or wrote after FIN
  timeout,               // the read or write deadline passed
};

const boost::system::error_category& streamCategory();
inline boost::system::error_code make_error_code(StreamErrc e) {
  return {static_cast<int>(e), streamCategory()};
}

// Why a connection ended.
enum class CloseSource { Local, Peer, IdleTimeout, HandshakeTimeout, StatelessReset, TransportError };

class ConnectionClosedError : public ErrorDetail {
 public:
  ConnectionClosedError(CloseSource src, bool application, uint64_t code, std::string reason)
      : source(src), application(application), code(code), reason(std::move(reason)) {}
  std::string text() const override;

  CloseSource source;
  bool application;  // an application close code (else a transport error code)
  uint64_t code;
  std::string reason;
};

// Opening a stream failed because the server allows no more right now.
class StreamLimitError : public ErrorDetail {
 public:
  std::string text() const override { return "too many open streams"; }
};

}  // namespace ovry::quic

namespace boost::system {
template <>
struct is_error_code_enum<ovry::quic::StreamErrc> : std::true_type {};
}  // namespace boost::system
