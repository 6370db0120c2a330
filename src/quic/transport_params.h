#pragma once
// QUIC transport parameters (RFC 9000 §18, RFC 9221 §3): what we announce in
// the quic_transport_parameters TLS extension and what we accept from the
// server, validated as §18.2 and §7.3 require.

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "quic/cid_manager.h"
#include "quic/crypto.h"

namespace ovry::quic {

struct PreferredAddress {
  Bytes raw;  // kept only to be ignored: the client never migrates on its own
};

struct TransportParams {
  std::optional<ConnectionId> originalDestinationConnectionId;
  std::optional<ConnectionId> initialSourceConnectionId;
  std::optional<ConnectionId> retrySourceConnectionId;
  std::optional<ResetToken> statelessResetToken;
  uint64_t maxIdleTimeoutMs = 0;
  uint64_t maxUdpPayloadSize = 65527;
  uint64_t initialMaxData = 0;
  uint64_t initialMaxStreamDataBidiLocal = 0;
  uint64_t initialMaxStreamDataBidiRemote = 0;
  uint64_t initialMaxStreamDataUni = 0;
  uint64_t initialMaxStreamsBidi = 0;
  uint64_t initialMaxStreamsUni = 0;
  uint64_t ackDelayExponent = 3;
  uint64_t maxAckDelayMs = 25;
  bool disableActiveMigration = false;
  uint64_t activeConnectionIdLimit = 2;
  uint64_t maxDatagramFrameSize = 0;  // 0: datagrams not accepted
  bool hasPreferredAddress = false;
};

// Our (client) parameters; server-only fields are never written.
Bytes encodeTransportParams(const TransportParams& p);
// The server's parameters. Errors are TRANSPORT_PARAMETER_ERROR material:
// malformed encoding, duplicates, out-of-range values.
Result<TransportParams> decodeTransportParams(ByteView in);

}  // namespace ovry::quic
