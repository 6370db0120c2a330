/*
 * Encodes the client's transport parameters and decodes the server's, both as a run of entries,
 * each a varint id, a varint length and that many value bytes. Encoding always writes the
 * flow-control limits and writes other fields only when they differ from the TransportParams
 * defaults. Decoding reads entries until the input runs out and leaves absent fields at their
 * defaults. It rejects truncation, repeated ids and out-of-range values with an error naming the
 * id.
 */
#include "quic/transport_params.h"

#include <set>

#include "quic/wire.h"

namespace ovry::quic {
namespace {

// Parameter ids as they appear on the wire; ids not listed here are skipped when decoding.
enum : uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

// The value is encoded first because its varint size becomes the entry's length field; hdr has
// room for two eight-byte varints. Example: id 0x04 with value 100 becomes 0x04, then length 2,
// then the two-byte varint of 100.
void putInt(Bytes& out, uint64_t id, uint64_t v) {
  uint8_t tmp[8];
  size_t n = varintPut(tmp, v);
  uint8_t hdr[16];
  size_t h = varintPut(hdr, id);
  h += varintPut(hdr + h, n);
  out.insert(out.end(), hdr, hdr + h);
  out.insert(out.end(), tmp, tmp + n);
}

// Used for byte-string values and, with an empty view, for flags whose presence is the value.
void putBytes(Bytes& out, uint64_t id, ByteView v) {
  uint8_t hdr[16];
  size_t h = varintPut(hdr, id);
  h += varintPut(hdr + h, v.size());
  out.insert(out.end(), hdr, hdr + h);
  out.insert(out.end(), v.begin(), v.end());
}

}  // namespace

Bytes encodeTransportParams(const TransportParams& p) {
  Bytes out;
  if (p.maxIdleTimeoutMs) putInt(out, kMaxIdleTimeout, p.maxIdleTimeoutMs);
  // Fields equal to their TransportParams default are left out, since a receiver assumes the
  // default for an absent parameter; the six flow-control limits are always written, zero
  // included.
  if (p.maxUdpPayloadSize != 65527) putInt(out, kMaxUdpPayloadSize, p.maxUdpPayloadSize);
  putInt(out, kInitialMaxData, p.initialMaxData);
  putInt(out, kInitialMaxStreamDataBidiLocal, p.initialMaxStreamDataBidiLocal);
  putInt(out, kInitialMaxStreamDataBidiRemote, p.initialMaxStreamDataBidiRemote);
  putInt(out, kInitialMaxStreamDataUni, p.initialMaxStreamDataUni);
  putInt(out, kInitialMaxStreamsBidi, p.initialMaxStreamsBidi);
  putInt(out, kInitialMaxStreamsUni, p.initialMaxStreamsUni);
  if (p.ackDelayExponent != 3) putInt(out, kAckDelayExponent, p.ackDelayExponent);
  if (p.maxAckDelayMs != 25) putInt(out, kMaxAckDelay, p.maxAckDelayMs);
  if (p.disableActiveMigration) putBytes(out, kDisableActiveMigration, {});
  if (p.activeConnectionIdLimit != 2) putInt(out, kActiveConnectionIdLimit, p.activeConnectionIdLimit);
  // Written only when set; an empty connection ID still gives an entry of length 0.
  if (p.initialSourceConnectionId) putBytes(out, kInitialScid, p.initialSourceConnectionId->span());
  if (p.maxDatagramFrameSize) putInt(out, kMaxDatagramFrameSize, p.maxDatagramFrameSize);
  return out;
}

Result<TransportParams> decodeTransportParams(ByteView in) {
  TransportParams p;
  ByteReader r(in);
  std::set<uint64_t> seen;
  while (!r.empty()) {
    uint64_t id = 0, len = 0;
    ByteView v;
    // bytes() fails when len exceeds what is left, so a length that runs past the end counts as
    // truncation.
    if (!r.varint(id) || !r.varint(len) || !r.bytes(len, v)) return makeError("transport parameters: truncated");
    // The id is recorded before the switch, so a repeated unknown id is rejected too.
    if (!seen.insert(id).second) return errorf("transport parameters: duplicate parameter {:#x}", id);
    auto readInt = [&](uint64_t& out) -> bool {
      ByteReader vr(v);
      // The value must be exactly one varint filling the whole field, so a three-byte field
      // holding a two-byte varint plus a trailing byte fails.
      return vr.varint(out) && vr.empty();
    };
    auto readCid = [&](std::optional<ConnectionId>& out) -> bool {
      // Zero-length IDs are accepted; anything longer than kMaxConnectionIdLen fails.
      if (v.size() > kMaxConnectionIdLen) return false;
      out = ConnectionId(v);
      return true;
    };
    bool ok = true;
    switch (id) {
      case kOriginalDcid: ok = readCid(p.originalDestinationConnectionId); break;
      case kInitialScid: ok = readCid(p.initialSourceConnectionId); break;
      case kRetryScid: ok = readCid(p.retrySourceConnectionId); break;
      case kStatelessResetToken:
        ok = v.size() == kStatelessResetTokenLen;
        if (ok) {
          ResetToken t;
          std::copy(v.begin(), v.end(), t.begin());
          p.statelessResetToken = t;
        }
        break;
      case kMaxIdleTimeout: ok = readInt(p.maxIdleTimeoutMs); break;
      // A payload size below 1200 is rejected.
      case kMaxUdpPayloadSize: ok = readInt(p.maxUdpPayloadSize) && p.maxUdpPayloadSize >= 1200; break;
      case kInitialMaxData: ok = readInt(p.initialMaxData); break;
      case kInitialMaxStreamDataBidiLocal: ok = readInt(p.initialMaxStreamDataBidiLocal); break;
      case kInitialMaxStreamDataBidiRemote: ok = readInt(p.initialMaxStreamDataBidiRemote); break;
      case kInitialMaxStreamDataUni: ok = readInt(p.initialMaxStreamDataUni); break;
      case kInitialMaxStreamsBidi: ok = readInt(p.initialMaxStreamsBidi) && p.initialMaxStreamsBidi <= kMaxStreamsLimit; break;
      case kInitialMaxStreamsUni: ok = readInt(p.initialMaxStreamsUni) && p.initialMaxStreamsUni <= kMaxStreamsLimit; break;
      case kAckDelayExponent: ok = readInt(p.ackDelayExponent) && p.ackDelayExponent <= 20; break;
      // The bound is 2^14 ms, so 16383 passes and 16384 fails.
      case kMaxAckDelay: ok = readInt(p.maxAckDelayMs) && p.maxAckDelayMs < (uint64_t{1} << 14); break;
      case kDisableActiveMigration: ok = v.empty(); p.disableActiveMigration = true; break;
      // Only presence is recorded; the address bytes are not parsed.
      case kPreferredAddress: p.hasPreferredAddress = true; break;
      case kActiveConnectionIdLimit: ok = readInt(p.activeConnectionIdLimit) && p.activeConnectionIdLimit >= 2; break;
      case kMaxDatagramFrameSize: ok = readInt(p.maxDatagramFrameSize); break;
      default: break;  // unknown and GREASE parameters are ignored
    }
    if (!ok) return errorf("transport parameters: invalid value for parameter {:#x}", id);
  }
  return p;
}

}  // namespace ovry::quic
