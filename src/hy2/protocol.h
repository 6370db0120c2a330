#pragma once
// Everything the Hysteria 2 client puts on the wire or reads from it above
// QUIC and HTTP/3: the authentication header fields, the TCP request and
// response at the start of each proxied stream, and the UDP message carried
// in one datagram. This header holds the buffer-level pieces; the stream
// readers and writers built on them are in hy2/protocol_io.h.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hy2/header.h"

namespace ovry::hy2 {

inline constexpr uint64_t FrameTypeTCPRequest = 0x401;
inline constexpr uint64_t MaxAddressLength = 2048;
inline constexpr uint64_t MaxMessageLength = 2048;
inline constexpr uint64_t MaxPaddingLength = 4096;

inline constexpr int StatusAuthOK = 233;

// The authentication request line.
inline constexpr std::string_view authMethod = "POST";
inline constexpr std::string_view authScheme = "https";
inline constexpr std::string_view authAuthority = "hysteria";
inline constexpr std::string_view authPath = "/auth";

inline constexpr std::string_view headerAuth = "Hysteria-Auth";
inline constexpr std::string_view headerCCRX = "Hysteria-CC-RX";
inline constexpr std::string_view headerPadding = "Hysteria-Padding";
inline constexpr std::string_view headerUDP = "Hysteria-UDP";

// --- Varints -------------------------------------------------------------
// Thin checked forms of base/varint.h for the writers. Writers only ever see
// lengths of in-memory texts, so a failure here is a bug in the caller, not
// something a peer can cause.

// 1, 2, 4 or 8; an error for values of 2^62 and beyond.
Result<size_t> varintLength(uint64_t v);
// Writes v in its shortest form at the start of buf and returns the length.
Result<size_t> varintPut(std::span<uint8_t> buf, uint64_t v);

// --- Padding -------------------------------------------------------------

inline constexpr std::string_view paddingAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A padding text is Min + r characters, r uniform in [0, Max - Min - 1].
struct Padding {
  int Min;
  int Max;

  // A fresh text.
  std::string text() const;
  // Draws a length in [Min, Max - 1].
  size_t drawLength() const;
};

inline constexpr Padding authRequestPadding{256, 2048};
inline constexpr Padding tcpRequestPadding{64, 512};

// Fills out with characters drawn from paddingAlphabet. The generator is
// shared by the whole process (seeded once, unpredictably) and safe to use
// from any thread.
void fillPadding(std::span<char> out);
void fillPadding(std::span<uint8_t> out);

// --- Authentication ------------------------------------------------------

struct AuthRequest {
  std::string Auth;
  uint64_t Rx = 0;  // bytes per second; 0 states no rate
};

struct AuthResponse {
  bool UDPEnabled = false;
  uint64_t Rx = 0;
  bool RxAuto = false;
};

// Sets "Hysteria-Auth", "Hysteria-CC-RX" and a fresh "Hysteria-Padding",
// replacing earlier values of the same fields.
void AuthRequestToHeader(Header& header, const AuthRequest& req);
// Reads the fields of a 233 answer; never fails (missing or malformed fields
// take their neutral values).
AuthResponse AuthResponseFromHeader(const Header& header);

// "1", "t", "T", "TRUE", "true" and "True" are true; anything else is false.
bool parseHeaderBool(std::string_view v);
// Unsigned decimal: 0 for empty or non-numeric text, the largest 64-bit value
// for a decimal number beyond 64 bits.
uint64_t parseHeaderRate(std::string_view v);

// --- TCP request and response --------------------------------------------

// The whole request for one stream: type, address, fresh padding.
Result<std::vector<uint8_t>> buildTCPRequest(std::string_view address);

struct TCPResponse {
  bool ok = false;      // status byte 0
  std::string message;  // the server's reason on refusal, usually empty on success
};

// Incremental reader of a TCP response that never asks for a byte beyond the
// response: the stream's payload follows it directly. The caller fills the
// whole of next() and calls commit(); the length limits are checked as soon
// as a length is complete, before anything further is asked for.
class TCPResponseParser {
 public:
  // Where the next bytes go; empty once the response is complete or failed.
  std::span<uint8_t> next();
  // Takes the bytes just written into next(). True when the response is
  // complete, a ProtocolError when it breaks a limit.
  Result<bool> commit();

  TCPResponse& response() { return resp_; }

 private:
  enum class State { Status, MsgLenHead, MsgLenTail, Message, PadLenHead, PadLenTail, Padding, Done, Failed };

  uint64_t varintValue() const;
  Result<bool> onMessageLength(uint64_t len);
  Result<bool> onPaddingLength(uint64_t len);

  State state_ = State::Status;
  size_t varLen_ = 0;
  uint64_t padLeft_ = 0;
  size_t chunk_ = 0;
  TCPResponse resp_;
  uint8_t scratch_[512];
};

// The same reader over bytes in memory. Input that ends early fails with the
// end-of-file error a stream would give; consumed (when given) receives the
// number of bytes the response took.
Result<TCPResponse> parseTCPResponse(std::span<const uint8_t> in, size_t* consumed = nullptr);

// --- UDP message ---------------------------------------------------------

struct UDPMessage {
  uint32_t SessionID = 0;
  uint16_t PacketID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 0;
  std::string Addr;
  // After ParseUDPMessage: the tail of the parsed bytes (not a copy).
  std::span<const uint8_t> Data;

  // Encoded size without Data.
  size_t HeaderSize() const;
  size_t Size() const { return HeaderSize() + Data.size(); }
};

// A datagram shorter than 8 bytes or with a cut-short address length fails
// with the end-of-file error; a bad address length or a missing payload fails
// with a ProtocolError.
Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> msg);
// Encodes msg into out (at least msg.Size() bytes) and returns the size.
// Enforces no limit of its own on the address.
Result<size_t> writeUDPMessage(std::span<uint8_t> out, const UDPMessage& msg);
Result<std::vector<uint8_t>> encodeUDPMessage(const UDPMessage& msg);

}  // namespace ovry::hy2
