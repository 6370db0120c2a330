/*
 * Encodes and decodes the Hysteria 2 wire pieces: length-checked varints, random padding, the
 * authentication headers, the TCP request frame, the TCP response and UDP messages. Padding draws
 * from one process-wide generator guarded by a mutex. The TCP response is read by
 * TCPResponseParser, a state machine in which next() names the bytes it wants and commit()
 * consumes them once they are filled. parseTCPResponse drives it over one complete buffer.
 */
#include "hy2/protocol.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include "base/varint.h"
#include "hy2/errors.h"

namespace ovry::hy2 {

// --- Varints -------------------------------------------------------------

Result<size_t> varintLength(uint64_t v) {
  // varintLen returns 0 for values beyond 62 bits, which becomes an error here.
  size_t n = ovry::varintLen(v);
  if (n == 0) return makeError(fmt::format("value doesn't fit into 62 bits: {}", v));
  return n;
}

// Range and room are both checked before writing, so a short buffer is never overrun; the result
// is the number of bytes written.
Result<size_t> varintPut(std::span<uint8_t> buf, uint64_t v) {
  size_t n = ovry::varintLen(v);
  if (n == 0) return makeError(fmt::format("{:#x} doesn't fit into 62 bits", v));
  if (buf.size() < n) return makeError(fmt::format("varint of {} bytes does not fit into {} bytes", n, buf.size()));
  return ovry::varintPut(buf.data(), v);
}

// --- Padding -------------------------------------------------------------

namespace {

// Padding only has to look random to an observer of lengths and bytes, so a
// fast general-purpose generator does; what matters is that two processes
// never share a sequence, hence the seed from several sources.
class PaddingRandom {
 public:
  PaddingRandom() {
    std::vector<uint32_t> material;
    try {
      std::random_device rd;
      for (int i = 0; i < 8; ++i) material.push_back(rd());
    } catch (...) {
      // Some platforms have no entropy device; the clock and addresses below
      // still differ between processes.
    }
    auto now = static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    auto sys = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    auto addr = reinterpret_cast<uintptr_t>(this);
    // Each 64-bit source adds its low and high 32 bits, so seed_seq sees up to 14 words.
    for (uint64_t x : {now, sys, static_cast<uint64_t>(addr)}) {
      material.push_back(static_cast<uint32_t>(x));
      material.push_back(static_cast<uint32_t>(x >> 32));
    }
    std::seed_seq seq(material.begin(), material.end());
    gen_.seed(seq);
  }

  // Both bounds are inclusive; the lock is needed because every caller shares the one generator.
  size_t between(size_t lo, size_t hi) {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<size_t>(lo, hi)(gen_);
  }

  template <class Byte>
  void fill(std::span<Byte> out) {
    // Each byte comes from an index drawn uniformly into paddingAlphabet, so padding only ever
    // holds that alphabet's characters.
    std::uniform_int_distribution<size_t> pick(0, paddingAlphabet.size() - 1);
    std::lock_guard lock(mu_);
    for (Byte& b : out) b = static_cast<Byte>(paddingAlphabet[pick(gen_)]);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

PaddingRandom& paddingRandom() {
  // Function-local static: built on first use, with an initialisation that C++ makes thread-safe.
  static PaddingRandom r;
  return r;
}

}  // namespace

size_t Padding::drawLength() const {
  // The length falls in [Min, Max). Example: Min 64 and Max 512 draw 64..511; Min 3 and Max 4, or
  // a Max below Min, return Min, raised to 0 if it is negative.
  if (Max - Min <= 1) return static_cast<size_t>(std::max(Min, 0));
  return static_cast<size_t>(Min) + paddingRandom().between(0, static_cast<size_t>(Max - Min - 1));
}

std::string Padding::text() const {
  std::string s(drawLength(), '\0');
  fillPadding(std::span<char>(s.data(), s.size()));
  return s;
}

void fillPadding(std::span<char> out) { paddingRandom().fill(out); }
void fillPadding(std::span<uint8_t> out) { paddingRandom().fill(out); }

// --- Authentication ------------------------------------------------------

void AuthRequestToHeader(Header& header, const AuthRequest& req) {
  // set replaces any earlier values, so a second call leaves one of each field; the padding is
  // drawn fresh on each call.
  header.set(headerAuth, req.Auth);
  header.set(headerCCRX, std::to_string(req.Rx));
  header.set(headerPadding, authRequestPadding.text());
}

bool parseHeaderBool(std::string_view v) {
  // Exactly these six spellings are true; anything else, "yes" or an empty value included, is
  // false.
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// Any non-digit, such as a sign or a space, makes the whole value 0, which chooseCongestion
// replaces with the client's maxTx. Values past the 64-bit range saturate, because the check keeps
// n*10+d from wrapping. Example: "18446744073709551616" returns the maximum.
uint64_t parseHeaderRate(std::string_view v) {
  if (v.empty()) return 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
  }
  constexpr uint64_t maxU64 = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : v) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (maxU64 - d) / 10) return maxU64;
    n = n * 10 + d;
  }
  return n;
}

AuthResponse AuthResponseFromHeader(const Header& header) {
  AuthResponse r;
  if (auto udp = header.get(headerUDP)) r.UDPEnabled = parseHeaderBool(*udp);
  if (auto rx = header.get(headerCCRX)) {
    // Only the exact lower-case "auto" selects BBR; a missing field leaves Rx 0 and RxAuto false.
    if (*rx == "auto") {
      r.RxAuto = true;
    } else {
      r.Rx = parseHeaderRate(*rx);
    }
  }
  return r;
}

// --- TCP request ---------------------------------------------------------

Result<std::vector<uint8_t>> buildTCPRequest(std::string_view address) {
  // The size is computed exactly before writing. Layout: frame type, address length, address,
  // padding length, padding. Example: a 15-byte address with 100 bytes of padding takes the frame
  // type's varint plus 1 + 15 + 2 + 100 bytes, because 100 needs a two-byte varint.
  size_t padLen = tcpRequestPadding.drawLength();
  auto addrLenLen = varintLength(address.size());
  if (!addrLenLen) return addrLenLen.error();
  size_t size = ovry::varintLen(FrameTypeTCPRequest) + *addrLenLen + address.size() + ovry::varintLen(padLen) + padLen;

  std::vector<uint8_t> buf(size);
  std::span<uint8_t> rest(buf);
  // Writes one varint and moves rest past it, so each field lands right after the previous one.
  auto put = [&](uint64_t v) -> Error {
    auto n = varintPut(rest, v);
    if (!n) return n.error();
    rest = rest.subspan(*n);
    return Error();
  };
  if (Error e = put(FrameTypeTCPRequest)) return e;
  if (Error e = put(address.size())) return e;
  std::memcpy(rest.data(), address.data(), address.size());
  rest = rest.subspan(address.size());
  if (Error e = put(padLen)) return e;
  fillPadding(rest.first(padLen));
  return buf;
}

// --- TCP response --------------------------------------------------------

std::span<uint8_t> TCPResponseParser::next() {
  // next() names the bytes the caller must fill completely before calling commit(). A varint is
  // read as one head byte, whose top bits give its length, and then its remaining varLen_ - 1
  // bytes go into scratch_ + 1, so scratch_ ends up holding it whole. The message goes straight
  // into the response string. Padding is read in chunks of at most sizeof scratch_ and thrown
  // away. Done and Failed ask for nothing.
  switch (state_) {
    case State::Status:
    case State::MsgLenHead:
    case State::PadLenHead:
      return std::span<uint8_t>(scratch_, 1);
    case State::MsgLenTail:
    case State::PadLenTail:
      return std::span<uint8_t>(scratch_ + 1, varLen_ - 1);
    case State::Message:
      return std::span<uint8_t>(reinterpret_cast<uint8_t*>(resp_.message.data()), resp_.message.size());
    case State::Padding:
      chunk_ = static_cast<size_t>(std::min<uint64_t>(padLeft_, sizeof scratch_));
      return std::span<uint8_t>(scratch_, chunk_);
    case State::Done:
    case State::Failed:
      break;
  }
  return {};
}

uint64_t TCPResponseParser::varintValue() const {
  // The top two bits of the first byte are the length tag and are masked off; the rest is
  // big-endian. Example: 0x40 0x64 has varLen_ 2 and value 100.
  uint64_t v = scratch_[0] & 0x3f;
  for (size_t i = 1; i < varLen_; ++i) v = (v << 8) | scratch_[i];
  return v;
}

Result<bool> TCPResponseParser::onMessageLength(uint64_t len) {
  if (len > MaxMessageLength) {
    state_ = State::Failed;
    return protocolError("invalid message length");
  }
  // An empty message skips the Message state and goes straight to the padding length.
  if (len == 0) {
    state_ = State::PadLenHead;
  } else {
    resp_.message.resize(static_cast<size_t>(len));
    state_ = State::Message;
  }
  return false;
}

Result<bool> TCPResponseParser::onPaddingLength(uint64_t len) {
  if (len > MaxPaddingLength) {
    state_ = State::Failed;
    return protocolError("invalid padding length");
  }
  // With no padding, the response is complete at once.
  if (len == 0) {
    state_ = State::Done;
    return true;
  }
  padLeft_ = len;
  state_ = State::Padding;
  return false;
}

Result<bool> TCPResponseParser::commit() {
  switch (state_) {
    case State::Status:
      // Status byte 0 means the server reached the destination; any other value is a refusal whose
      // reason is the message.
      resp_.ok = scratch_[0] == 0;
      state_ = State::MsgLenHead;
      return false;
    case State::MsgLenHead:
      // A one-byte varint is complete with its head byte, so the tail state is skipped.
      varLen_ = varintLenFromFirstByte(scratch_[0]);
      if (varLen_ == 1) return onMessageLength(varintValue());
      state_ = State::MsgLenTail;
      return false;
    case State::MsgLenTail:
      return onMessageLength(varintValue());
    case State::Message:
      state_ = State::PadLenHead;
      return false;
    case State::PadLenHead:
      varLen_ = varintLenFromFirstByte(scratch_[0]);
      if (varLen_ == 1) return onPaddingLength(varintValue());
      state_ = State::PadLenTail;
      return false;
    case State::PadLenTail:
      return onPaddingLength(varintValue());
    case State::Padding:
      // chunk_ was set by the matching next() call, so this subtracts exactly what was just
      // filled.
      padLeft_ -= chunk_;
      if (padLeft_ == 0) {
        state_ = State::Done;
        return true;
      }
      return false;
    case State::Done:
      return true;
    case State::Failed:
      break;
  }
  // Only Failed reaches this point: a length check already failed, and the parser refuses to go
  // on.
  return makeError("TCP response reader used after a failure");
}

// Example: bytes 00 00 00 give ok with an empty message and no padding, consuming 3. Input that
// ends early returns eof with consumed set to the whole input. On success consumed stops at the
// response's end, so trailing payload stays with the caller.
Result<TCPResponse> parseTCPResponse(std::span<const uint8_t> in, size_t* consumed) {
  TCPResponseParser p;
  size_t off = 0;
  for (;;) {
    std::span<uint8_t> want = p.next();
    if (in.size() - off < want.size()) {
      if (consumed) *consumed = in.size();
      return fromErrorCode(boost::asio::error::eof);
    }
    std::memcpy(want.data(), in.data() + off, want.size());
    off += want.size();
    auto r = p.commit();
    if (!r) {
      if (consumed) *consumed = off;
      return r.error();
    }
    if (*r) {
      if (consumed) *consumed = off;
      return std::move(p.response());
    }
  }
}

// --- UDP message ---------------------------------------------------------

size_t UDPMessage::HeaderSize() const {
  // An address of 2^62 bytes cannot exist in memory; varintLen is never 0 here.
  return 8 + ovry::varintLen(Addr.size()) + Addr.size();
}

Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> msg) {
  // Input shorter than the fixed 8-byte header, or a truncated address-length varint, counts as
  // end of input rather than a protocol error.
  if (msg.size() < 8) return fromErrorCode(boost::asio::error::eof);
  UDPMessage m;
  m.SessionID = (uint32_t{msg[0]} << 24) | (uint32_t{msg[1]} << 16) | (uint32_t{msg[2]} << 8) | uint32_t{msg[3]};
  m.PacketID = static_cast<uint16_t>((msg[4] << 8) | msg[5]);
  m.FragID = msg[6];
  m.FragCount = msg[7];
  auto rest = msg.subspan(8);
  auto addrLen = varintParse(rest);
  if (!addrLen) return fromErrorCode(boost::asio::error::eof);
  // An empty address, or one longer than MaxAddressLength, is rejected.
  if (addrLen->value == 0 || addrLen->value > MaxAddressLength) return protocolError("invalid address length");
  rest = rest.subspan(addrLen->length);
  // At least one payload byte must follow the address; an address that reaches the end of the
  // message is rejected.
  if (rest.size() <= addrLen->value) return protocolError("invalid message length");
  size_t n = static_cast<size_t>(addrLen->value);
  m.Addr.assign(reinterpret_cast<const char*>(rest.data()), n);
  // Data is a view into msg, so the parsed message is only valid while the caller's buffer lives.
  m.Data = rest.subspan(n);
  return m;
}

Result<size_t> writeUDPMessage(std::span<uint8_t> out, const UDPMessage& msg) {
  size_t size = msg.Size();
  // Checking against Size() first keeps every later write inside out.
  if (out.size() < size) {
    return makeError(fmt::format("UDP message of {} bytes does not fit into {} bytes", size, out.size()));
  }
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(msg.SessionID >> 24);
  p[1] = static_cast<uint8_t>(msg.SessionID >> 16);
  p[2] = static_cast<uint8_t>(msg.SessionID >> 8);
  p[3] = static_cast<uint8_t>(msg.SessionID);
  p[4] = static_cast<uint8_t>(msg.PacketID >> 8);
  p[5] = static_cast<uint8_t>(msg.PacketID);
  p[6] = msg.FragID;
  p[7] = msg.FragCount;
  auto n = varintPut(out.subspan(8), msg.Addr.size());
  if (!n) return n.error();
  size_t off = 8 + *n;
  // memcpy is skipped for empty parts, whose data pointers may be null.
  if (!msg.Addr.empty()) std::memcpy(p + off, msg.Addr.data(), msg.Addr.size());
  off += msg.Addr.size();
  if (!msg.Data.empty()) std::memcpy(p + off, msg.Data.data(), msg.Data.size());
  return size;
}

Result<std::vector<uint8_t>> encodeUDPMessage(const UDPMessage& msg) {
  // The buffer is sized with Size(), the same value writeUDPMessage checks against.
  std::vector<uint8_t> buf(msg.Size());
  auto n = writeUDPMessage(buf, msg);
  if (!n) return n.error();
  return buf;
}

}  // namespace ovry::hy2
