/*
 * Formats each client error kind as a fixed prefix followed by its field and reason, wrapped error
 * message or status code.
 */
#include "hy2/errors.h"

namespace ovry::hy2 {

std::string ConfigError::text() const { return "invalid config: " + Field + ": " + Reason; }

std::string ConnectError::text() const { return "connect error: " + Err.message(); }

std::string AuthError::text() const {
  return "authentication error, HTTP status code: " + std::to_string(StatusCode);
}

std::string DialError::text() const { return "dial error: " + Message; }

std::string ClosedError::text() const {
  // A ClosedError without a cause prints only the bare text.
  if (!Err) return "connection closed";
  return "connection closed: " + Err.message();
}

std::string ProtocolError::text() const { return "protocol error: " + Message; }

}  // namespace ovry::hy2
