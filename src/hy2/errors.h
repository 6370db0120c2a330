#pragma once
// The error kinds of the Hysteria 2 client. Each prints its own fixed text;
// the ones that wrap another error unwrap to it, so findKind<>() and
// findErrorCode() see through them.

#include <string>

#include "base/error.h"

namespace ovry::hy2 {

// A field of the client configuration failed its check.
class ConfigError : public ErrorDetail {
 public:
  ConfigError(std::string field, std::string reason) : Field(std::move(field)), Reason(std::move(reason)) {}
  std::string text() const override;

  std::string Field;
  std::string Reason;
};

// Dialling the server or the authentication request failed.
class ConnectError : public ErrorDetail {
 public:
  explicit ConnectError(Error err) : Err(std::move(err)) {}
  std::string text() const override;
  const Error* unwrap() const override { return Err ? &Err : nullptr; }

  Error Err;
};

// The server answered the authentication request with a status other than 233.
class AuthError : public ErrorDetail {
 public:
  explicit AuthError(int statusCode) : StatusCode(statusCode) {}
  std::string text() const override;

  int StatusCode;
};

// The server could not reach the destination; Message is its reason.
class DialError : public ErrorDetail {
 public:
  explicit DialError(std::string message) : Message(std::move(message)) {}
  std::string text() const override;

  std::string Message;
};

// The connection has ended (Err, when present, says why).
class ClosedError : public ErrorDetail {
 public:
  explicit ClosedError(Error err = Error()) : Err(std::move(err)) {}
  std::string text() const override;
  const Error* unwrap() const override { return Err ? &Err : nullptr; }

  Error Err;
};

// The server sent bytes that break the wire format.
class ProtocolError : public ErrorDetail {
 public:
  explicit ProtocolError(std::string message) : Message(std::move(message)) {}
  std::string text() const override;

  std::string Message;
};

inline Error configError(std::string field, std::string reason) {
  return Error::make<ConfigError>(std::move(field), std::move(reason));
}
inline Error connectError(Error err) { return Error::make<ConnectError>(std::move(err)); }
inline Error authError(int statusCode) { return Error::make<AuthError>(statusCode); }
inline Error dialError(std::string message) { return Error::make<DialError>(std::move(message)); }
inline Error closedError(Error err = Error()) { return Error::make<ClosedError>(std::move(err)); }
inline Error protocolError(std::string message) { return Error::make<ProtocolError>(std::move(message)); }

}  // namespace ovry::hy2
