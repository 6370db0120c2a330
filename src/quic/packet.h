#pragma once
// QUIC v1 packet headers (RFC 9000 §17): parsing the invariant and v1 long
// and short headers of coalesced packets in a datagram, writing them, packet
// number encoding, Version Negotiation, Retry and stateless-reset checks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quic/cid_manager.h"
#include "quic/crypto.h"
#include "quic/types.h"

namespace ovry::quic {

// What a header says the packet is; the protected kinds map onto PacketType.
enum class PacketKind : uint8_t { Initial, ZeroRtt, Handshake, Retry, VersionNegotiation, OneRtt };

inline constexpr size_t kMinInitialDatagram = 1200;

struct PacketHeader {
  PacketKind kind = PacketKind::OneRtt;
  uint32_t version = 0;
  ConnectionId dcid;
  ConnectionId scid;
  // Initial: the token; Retry: the retry token (without the integrity tag).
  ByteView token;
  // Offset of the (protected) packet number from the packet's first byte.
  size_t pnOffset = 0;
  // Length of this packet within the datagram, first byte to the end of its
  // payload; for short headers the rest of the datagram.
  size_t packetLen = 0;
  // Version Negotiation: the raw list of 32-bit versions.
  ByteView versions;
};

// Parses the header of the packet at the start of `in`. `shortDcidLen` is
// the length of the connection IDs we issued (short headers don't carry it).
// Rejects packets whose lengths overrun `in`; nullopt means "drop".
std::optional<PacketHeader> parsePacketHeader(ByteView in, size_t shortDcidLen);

// Packet numbers (RFC 9000 §17.1, Appendix A): the number of bytes to send
// `pn` with, given the largest number the peer acknowledged in its space.
size_t packetNumberLength(uint64_t pn, std::optional<uint64_t> largestAcked);
uint64_t decodePacketNumber(uint64_t largestReceived, bool anyReceived, uint64_t truncated, size_t pnLen);

// Long header with a 2-byte Length field (rewritten by setLongHeaderLength
// once the payload is known). Returns the header length including the packet
// number; the packet number sits at the last pnLen bytes.
size_t writeLongHeader(uint8_t* out, PacketType type, const ConnectionId& dcid, const ConnectionId& scid,
                       ByteView token, uint64_t pn, size_t pnLen);
// Sets the Length field of a header written above: packet number + payload + tag.
void setLongHeaderLength(uint8_t* pkt, size_t pnOffset, size_t lengthValue);
// Upper bound of the header size for buffer planning.
size_t longHeaderSize(const ConnectionId& dcid, const ConnectionId& scid, size_t tokenLen, size_t pnLen);

size_t writeShortHeader(uint8_t* out, const ConnectionId& dcid, bool keyPhase, uint64_t pn, size_t pnLen);

// Version Negotiation: the versions listed, in order.
std::vector<uint32_t> versionNegotiationVersions(const PacketHeader& h);

// Checks a whole Retry packet's integrity tag against the DCID of our first Initial.
bool verifyRetry(ByteView retryPacket, ByteView originalDcid);

// A datagram ends with a stateless reset token we were given.
bool matchesStatelessReset(ByteView datagram, const std::array<uint8_t, kStatelessResetTokenLen>& token);

}  // namespace ovry::quic
