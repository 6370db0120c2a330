// Feeds arbitrary datagrams through the header parser and the receive-side
// header protection removal, the way the connection walks coalesced packets.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quic/crypto.h"
#include "quic/packet.h"

using namespace ovry::quic;

// Each input is treated as one datagram that may hold several coalesced packets, walked front to
// back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Initial secrets and server-direction keys are derived once and reused by every input, since
  // they do not depend on the data.
  static const InitialSecrets secrets = deriveInitialSecrets(ByteView());
  static auto keys = DirectionKeys::fromSecret(Aead::Aes128Gcm, secrets.server);
  std::vector<uint8_t> buf(data, data + size);
  size_t off = 0;
  while (off < buf.size()) {
    ByteView rest(buf.data() + off, buf.size() - off);
    auto h = parsePacketHeader(rest, 8);
    // A zero packet length would leave off unchanged and loop forever, and a length past the
    // remaining bytes would read outside the datagram, so both end the walk.
    if (!h || h->packetLen == 0 || h->packetLen > rest.size()) break;
    uint8_t* pkt = buf.data() + off;
    if (h->kind == PacketKind::VersionNegotiation) {
      (void)versionNegotiationVersions(*h);
    } else if (h->kind == PacketKind::Retry) {
      (void)verifyRetry(ByteView(pkt, h->packetLen), ByteView());
    } else if (keys) {
      // Header protection is removed in place in buf, which is why the input was copied into a
      // writable vector first.
      auto pnLen = removeHeaderProtection(keys->header, pkt, h->packetLen, h->pnOffset);
      if (pnLen) {
        // The header ends after the unmasked packet number; everything after it up to packetLen
        // goes to open as ciphertext, with packet number 0.
        size_t hl = h->pnOffset + *pnLen;
        (void)keys->packet.open(0, ByteView(pkt, hl), pkt + hl, h->packetLen - hl);
      }
    }
    off += h->packetLen;
  }
  return 0;
}
