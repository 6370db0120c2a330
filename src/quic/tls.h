#pragma once
// The TLS 1.3 handshake of a QUIC client over GnuTLS's QUIC hooks: handshake
// messages travel in CRYPTO frames instead of TLS records, the secrets of
// each encryption level come out through a callback, and the transport
// parameters ride in the quic_transport_parameters extension (0x39).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "quic/crypto.h"
#include "quic/transport_params.h"

namespace ovry::quic {

enum class Level : uint8_t { Initial = 0, Handshake = 1, Application = 2 };

struct TlsConfig {
  std::string serverName;
  bool insecureSkipVerify = false;
  // Extra check on the server's raw DER certificates (leaf first); runs
  // after (or, with insecureSkipVerify, instead of) the chain check.
  std::function<Error(const std::vector<Bytes>& rawCerts)> verifyPeerCertificate;
  // Trusted roots in PEM; empty means the system's trust store.
  std::string rootCasPem;
  std::vector<std::string> alpn = {"h3"};
};

class TlsClient {
 public:
  struct Callbacks {
    // New keys for a level; `read` or `write` may be empty when only one
    // direction is installed by this call.
    std::function<void(Level, Aead, ByteView read, ByteView write)> onSecrets;
    // Handshake bytes to send in CRYPTO frames at this level.
    std::function<void(Level, ByteView)> onHandshakeData;
  };

  ~TlsClient();
  static Result<std::unique_ptr<TlsClient>> make(const TlsConfig& cfg, const TransportParams& local, Callbacks cb);

  // Writes the ClientHello.
  Result<void> start();
  // Handshake bytes received in order at `level`. A failure carries the TLS
  // alert to report (alert()).
  Result<void> provide(Level level, ByteView data);

  bool complete() const { return complete_; }
  // The server's transport parameters, once its EncryptedExtensions arrived.
  const std::optional<TransportParams>& peerParams() const { return peerParams_; }
  std::string alpn() const;
  // The TLS alert that ended the handshake (our own or the peer's); 0x50
  // (internal_error) when none was given.
  uint8_t alert() const { return alert_; }

 private:
  TlsClient() = default;
  struct Impl;
  Result<void> drive();

  std::unique_ptr<Impl> impl_;
  Callbacks cb_;
  Bytes localParams_;
  std::optional<TransportParams> peerParams_;
  Error peerParamsError_;
  bool complete_ = false;
  uint8_t alert_ = 0x50;
  friend struct TlsHooks;
};

}  // namespace ovry::quic
