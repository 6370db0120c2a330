#pragma once
// QUIC packet protection over GnuTLS: the key schedule (initial secrets,
// HKDF-Expand-Label, key update), AEAD payload protection and header
// protection for the three TLS 1.3 AEADs QUIC v1 uses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovry::quic {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr size_t kAeadTagLen = 16;
inline constexpr size_t kHpSampleLen = 16;

enum class Aead { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

size_t aeadKeyLen(Aead a);
// Length of the secrets TLS hands over for this suite (the hash length).
size_t aeadSecretLen(Aead a);

// HKDF-Extract / HKDF-Expand-Label of TLS 1.3 with the suite's hash
// (SHA-256 for the AES-128 and ChaCha20 suites, SHA-384 for AES-256).
Bytes hkdfExtract(Aead a, ByteView salt, ByteView ikm);
Bytes hkdfExpandLabel(Aead a, ByteView secret, std::string_view label, ByteView context, size_t length);

struct InitialSecrets {
  Bytes client;
  Bytes server;
};
// Initial secrets from the client's first Destination Connection ID (v1 salt).
InitialSecrets deriveInitialSecrets(ByteView clientDcid);

// The secret of the next key phase ("quic ku").
Bytes nextKeyPhaseSecret(Aead a, ByteView secret);

// AEAD payload protection of one direction in one key phase.
class PacketKey {
 public:
  PacketKey() = default;
  PacketKey(PacketKey&&) noexcept;
  PacketKey& operator=(PacketKey&&) noexcept;
  ~PacketKey();

  static Result<PacketKey> make(Aead a, ByteView key, ByteView iv);
  static Result<PacketKey> fromSecret(Aead a, ByteView secret);

  explicit operator bool() const { return handle_ != nullptr; }

  // Encrypts `payload` in place and writes the 16-byte tag right after it
  // (the buffer must have room); `header` is the associated data.
  bool seal(uint64_t pn, ByteView header, uint8_t* payload, size_t len) const;
  // Decrypts `len` bytes (ciphertext followed by the tag) in place; returns
  // the plaintext length, or nullopt when authentication fails.
  std::optional<size_t> open(uint64_t pn, ByteView header, uint8_t* payload, size_t len) const;

 private:
  void nonce(uint64_t pn, uint8_t out[12]) const;
  struct Handle;
  Handle* handle_ = nullptr;
  std::array<uint8_t, 12> iv_{};
};

// Header protection: the 5-byte mask computed from a 16-byte sample.
class HeaderKey {
 public:
  HeaderKey() = default;
  HeaderKey(HeaderKey&&) noexcept;
  HeaderKey& operator=(HeaderKey&&) noexcept;
  ~HeaderKey();

  static Result<HeaderKey> make(Aead a, ByteView hpKey);
  static Result<HeaderKey> fromSecret(Aead a, ByteView secret);

  explicit operator bool() const { return handle_ != nullptr; }

  bool mask(const uint8_t* sample, uint8_t out[5]) const;

 private:
  struct Handle;
  Handle* handle_ = nullptr;
  Aead aead_ = Aead::Aes128Gcm;
};

// Everything one direction at one encryption level needs.
struct DirectionKeys {
  Aead aead = Aead::Aes128Gcm;
  Bytes secret;
  PacketKey packet;
  HeaderKey header;

  explicit operator bool() const { return static_cast<bool>(packet); }
  static Result<DirectionKeys> fromSecret(Aead a, ByteView secret);
  // The keys of the next key phase; the header key stays the same.
  Result<DirectionKeys> next() const;
};

// Applies (or removes) header protection on a packet in place. `pnOffset`
// is where the packet number starts; the sample starts 4 bytes later.
// On removal the packet-number length comes from the unmasked first byte and
// is returned; the caller must make sure pnOffset + 4 + 16 fits.
void applyHeaderProtection(const HeaderKey& hk, uint8_t* pkt, size_t pnOffset, size_t pnLen);
std::optional<size_t> removeHeaderProtection(const HeaderKey& hk, uint8_t* pkt, size_t pktLen, size_t pnOffset);

// Retry integrity tag (RFC 9001 §5.8) over the pseudo packet made of the
// original DCID and the Retry packet without its tag.
std::optional<std::array<uint8_t, 16>> retryIntegrityTag(ByteView originalDcid, ByteView retryWithoutTag);

// Fills `out` with cryptographically random bytes.
void randomBytes(std::span<uint8_t> out);

}  // namespace ovry::quic
