/*
 * Turns transport failures into text. A Boost error category maps StreamErrc values to messages,
 * and ConnectionClosedError::text() describes a closed connection from its source, code kind, code
 * and reason.
 */
#include "quic/errors.h"

#include <fmt/format.h>

#include "quic/types.h"

namespace ovry::quic {
namespace {

class StreamCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic.stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::connectionClosed: return "connection closed";
      case StreamErrc::resetByPeer: return "stream reset by peer";
      case StreamErrc::stoppedByPeer: return "stream stopped by peer";
      case StreamErrc::readCancelled: return "read cancelled";
      case StreamErrc::writeCancelled: return "write cancelled";
      case StreamErrc::timeout: return "deadline exceeded";
    }
    // Returned for an integer outside the StreamErrc enumerators.
    return "unknown stream error";
  }
};

}  // namespace

const boost::system::error_category& streamCategory() {
  // A function-local static gives one category object, which every error_code made by
  // make_error_code refers to.
  static const StreamCategory cat;
  return cat;
}

std::string ConnectionClosedError::text() const {
  switch (source) {
    // Timeouts and stateless resets ignore the code and reason.
    case CloseSource::IdleTimeout: return "timeout: no recent network activity";
    case CloseSource::HandshakeTimeout: return "timeout: handshake did not complete in time";
    case CloseSource::StatelessReset: return "received a stateless reset";
    default: break;
  }
  // Every source other than Peer, including TransportError, is shown as "local".
  const char* who = source == CloseSource::Peer ? "peer" : "local";
  std::string what;
  if (application) {
    what = fmt::format("application error {:#x}", code);
  } else {
    // Codes 0x100 to 0x1ff are named CRYPTO_ERROR: code 0x128 gives "transport error 0x128
    // (CRYPTO_ERROR)".
    const char* name = code >= 0x100 && code <= 0x1ff ? "CRYPTO_ERROR" : transportErrorName(static_cast<TransportError>(code));
    what = fmt::format("transport error {:#x} ({})", code, name);
  }
  // For example "connection closed (peer): application error 0x0: bye"; without a reason the
  // trailing part is dropped.
  if (reason.empty()) return fmt::format("connection closed ({}): {}", who, what);
  return fmt::format("connection closed ({}): {}: {}", who, what, reason);
}

}  // namespace ovry::quic
