/*
 * Implements QUIC v1 packet protection on GnuTLS. TLS 1.3 HKDF-Extract and HKDF-Expand-Label
 * derive the initial secrets, the packet key, IV and header-protection key of each direction, and
 * the next key-phase secret. PacketKey holds a GnuTLS AEAD handle plus a 12-byte IV and seals or
 * opens payloads in place. HeaderKey holds a plain cipher handle that turns a 16-byte ciphertext
 * sample into a 5-byte mask. A sender must seal before applying header protection, because the
 * sample is ciphertext; a receiver removes header protection first to learn the packet-number
 * length, then opens.
 */
#include "quic/crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>

namespace ovry::quic {
namespace {

// RFC 9001 §5.2: the salt of QUIC version 1.
constexpr uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// RFC 9001 §5.8: the fixed key and nonce of the v1 Retry integrity tag.
constexpr uint8_t kRetryKeyV1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

gnutls_mac_algorithm_t macOf(Aead a) {
  // AES-256-GCM pairs with SHA-384, so its secrets are 48 bytes; the other two suites use SHA-256
  // with 32-byte secrets.
  return a == Aead::Aes256Gcm ? GNUTLS_MAC_SHA384 : GNUTLS_MAC_SHA256;
}

gnutls_cipher_algorithm_t aeadCipherOf(Aead a) {
  switch (a) {
    case Aead::Aes128Gcm: return GNUTLS_CIPHER_AES_128_GCM;
    case Aead::Aes256Gcm: return GNUTLS_CIPHER_AES_256_GCM;
    case Aead::ChaCha20Poly1305: return GNUTLS_CIPHER_CHACHA20_POLY1305;
  }
  // Reached only for a value outside the three enumerators.
  return GNUTLS_CIPHER_UNKNOWN;
}

gnutls_datum_t datum(ByteView v) {
  // Wraps a view without copying; the size is narrowed to unsigned, and the const_cast only fits
  // gnutls_datum_t's non-const pointer.
  return gnutls_datum_t{const_cast<unsigned char*>(v.data()), static_cast<unsigned>(v.size())};
}

}  // namespace

size_t aeadKeyLen(Aead a) { return a == Aead::Aes128Gcm ? 16 : 32; }
size_t aeadSecretLen(Aead a) { return a == Aead::Aes256Gcm ? 48 : 32; }

Bytes hkdfExtract(Aead a, ByteView salt, ByteView ikm) {
  Bytes out(gnutls_hmac_get_len(macOf(a)));
  gnutls_datum_t k = datum(ikm), s = datum(salt);
  // The output is sized to the hash length (32 or 48 bytes); on a GnuTLS failure the result is
  // empty instead.
  if (gnutls_hkdf_extract(macOf(a), &k, &s, out.data()) < 0) return {};
  return out;
}

Bytes hkdfExpandLabel(Aead a, ByteView secret, std::string_view label, ByteView context, size_t length) {
  // struct HkdfLabel { uint16 length; opaque label<7..255> = "tls13 " + label; opaque context<0..255>; }
  Bytes info;
  // For label "quic key" and length 16 the info is 00 10, then 0e (6 + 8), then "tls13 quic key",
  // then 00 for an empty context.
  info.reserve(4 + 6 + label.size() + context.size());
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  // The label and context lengths are single bytes, so a label over 249 bytes or a context over
  // 255 bytes does not fit this encoding.
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  for (char c : label) info.push_back(static_cast<uint8_t>(c));
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  Bytes out(length);
  gnutls_datum_t k = datum(secret), i = datum(info);
  if (gnutls_hkdf_expand(macOf(a), &k, &i, out.data(), length) < 0) return {};
  return out;
}

InitialSecrets deriveInitialSecrets(ByteView clientDcid) {
  // The initial keys always use the AES-128-GCM suite, and therefore SHA-256, whatever suite the
  // handshake settles on later.
  Bytes initial = hkdfExtract(Aead::Aes128Gcm, ByteView(kInitialSaltV1), clientDcid);
  InitialSecrets s;
  s.client = hkdfExpandLabel(Aead::Aes128Gcm, initial, "client in", {}, 32);
  s.server = hkdfExpandLabel(Aead::Aes128Gcm, initial, "server in", {}, 32);
  return s;
}

Bytes nextKeyPhaseSecret(Aead a, ByteView secret) {
  // The new secret keeps the old secret's length, which is 32 or 48 bytes.
  return hkdfExpandLabel(a, secret, "quic ku", {}, secret.size());
}

// ---- PacketKey ----

struct PacketKey::Handle {
  gnutls_aead_cipher_hd_t h = nullptr;
  ~Handle() {
    if (h) gnutls_aead_cipher_deinit(h);
  }
};

// The source's handle is nulled so that its destructor does not free the handle this object now
// owns.
PacketKey::PacketKey(PacketKey&& o) noexcept : handle_(o.handle_), iv_(o.iv_) { o.handle_ = nullptr; }
PacketKey& PacketKey::operator=(PacketKey&& o) noexcept {
  if (this != &o) {
    // Deleting the Handle runs its destructor, which deinits the GnuTLS cipher before this object
    // takes over the other handle.
    delete handle_;
    handle_ = o.handle_;
    iv_ = o.iv_;
    o.handle_ = nullptr;
  }
  return *this;
}
PacketKey::~PacketKey() { delete handle_; }

Result<PacketKey> PacketKey::make(Aead a, ByteView key, ByteView iv) {
  // Lengths are checked before GnuTLS is called; the IV must be 12 bytes because nonce() XORs into
  // exactly 12.
  if (key.size() != aeadKeyLen(a) || iv.size() != 12) return makeError("packet key: bad key or iv length");
  PacketKey k;
  // The unique_ptr frees the Handle if init fails; ownership passes to the key only on success.
  auto h = std::make_unique<Handle>();
  gnutls_datum_t kd = datum(key);
  int rc = gnutls_aead_cipher_init(&h->h, aeadCipherOf(a), &kd);
  if (rc < 0) return errorf("packet key: {}", gnutls_strerror(rc));
  k.handle_ = h.release();
  std::memcpy(k.iv_.data(), iv.data(), 12);
  return k;
}

Result<PacketKey> PacketKey::fromSecret(Aead a, ByteView secret) {
  Bytes key = hkdfExpandLabel(a, secret, "quic key", {}, aeadKeyLen(a));
  Bytes iv = hkdfExpandLabel(a, secret, "quic iv", {}, 12);
  return make(a, key, iv);
}

void PacketKey::nonce(uint64_t pn, uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // The packet number is XORed big-endian into the last 8 IV bytes: pn 0x0102 flips byte 10 by
  // 0x01 and byte 11 by 0x02.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

bool PacketKey::seal(uint64_t pn, ByteView header, uint8_t* payload, size_t len) const {
  if (!handle_) return false;
  uint8_t n[12];
  nonce(pn, n);
  giovec_t ad{const_cast<uint8_t*>(header.data()), header.size()};
  giovec_t data{payload, len};
  size_t tagLen = kAeadTagLen;
  // An empty payload passes zero data vectors, so only the tag is produced; the tag lands at
  // payload+len, so the buffer needs len+16 bytes.
  int rc = gnutls_aead_cipher_encryptv2(handle_->h, n, sizeof n, &ad, 1, &data, len ? 1 : 0, payload + len, &tagLen);
  return rc >= 0 && tagLen == kAeadTagLen;
}

std::optional<size_t> PacketKey::open(uint64_t pn, ByteView header, uint8_t* payload, size_t len) const {
  // Input shorter than a tag cannot hold one and is rejected before any decryption.
  if (!handle_ || len < kAeadTagLen) return std::nullopt;
  uint8_t n[12];
  nonce(pn, n);
  // For len 50 the plaintext is 34 bytes and the tag starts at payload+34.
  size_t plen = len - kAeadTagLen;
  giovec_t ad{const_cast<uint8_t*>(header.data()), header.size()};
  giovec_t data{payload, plen};
  int rc = gnutls_aead_cipher_decryptv2(handle_->h, n, sizeof n, &ad, 1, &data, plen ? 1 : 0, payload + plen,
                                        kAeadTagLen);
  if (rc < 0) return std::nullopt;
  return plen;
}

// ---- HeaderKey ----

struct HeaderKey::Handle {
  gnutls_cipher_hd_t h = nullptr;
  ~Handle() {
    if (h) gnutls_cipher_deinit(h);
  }
};

HeaderKey::HeaderKey(HeaderKey&& o) noexcept : handle_(o.handle_), aead_(o.aead_) { o.handle_ = nullptr; }
HeaderKey& HeaderKey::operator=(HeaderKey&& o) noexcept {
  if (this != &o) {
    delete handle_;
    handle_ = o.handle_;
    aead_ = o.aead_;
    o.handle_ = nullptr;
  }
  return *this;
}
HeaderKey::~HeaderKey() { delete handle_; }

Result<HeaderKey> HeaderKey::make(Aead a, ByteView hpKey) {
  if (hpKey.size() != aeadKeyLen(a)) return makeError("header key: bad key length");
  HeaderKey k;
  k.aead_ = a;
  auto h = std::make_unique<Handle>();
  gnutls_datum_t kd = datum(hpKey);
  int rc;
  if (a == Aead::ChaCha20Poly1305) {
    // The sample is the 4-byte block counter followed by the 12-byte nonce,
    // which is exactly the 16-byte IV of GnuTLS's 32-bit-counter ChaCha20.
    uint8_t iv[16] = {};
    gnutls_datum_t ivd{iv, 16};
    // The IV given here is a placeholder; mask() sets the real one from each sample.
    rc = gnutls_cipher_init(&h->h, GNUTLS_CIPHER_CHACHA20_32, &kd, &ivd);
  } else {
    // One block of AES-ECB is one block of CBC with a zero IV; the IV is
    // reset before every mask.
    uint8_t iv[16] = {};
    gnutls_datum_t ivd{iv, 16};
    rc = gnutls_cipher_init(&h->h, a == Aead::Aes128Gcm ? GNUTLS_CIPHER_AES_128_CBC : GNUTLS_CIPHER_AES_256_CBC,
                            &kd, &ivd);
  }
  if (rc < 0) return errorf("header key: {}", gnutls_strerror(rc));
  k.handle_ = h.release();
  return k;
}

Result<HeaderKey> HeaderKey::fromSecret(Aead a, ByteView secret) {
  return make(a, hkdfExpandLabel(a, secret, "quic hp", {}, aeadKeyLen(a)));
}

bool HeaderKey::mask(const uint8_t* sample, uint8_t out[5]) const {
  if (!handle_) return false;
  if (aead_ == Aead::ChaCha20Poly1305) {
    uint8_t iv[16];
    // The whole 16-byte sample becomes the counter-plus-nonce IV, and encrypting five zero bytes
    // yields the first five keystream bytes as the mask.
    std::memcpy(iv, sample, 16);
    gnutls_cipher_set_iv(handle_->h, iv, 16);
    uint8_t zeros[5] = {};
    return gnutls_cipher_encrypt2(handle_->h, zeros, 5, out, 5) >= 0;
  }
  uint8_t iv[16] = {};
  // Resetting the IV to zero on every call makes one CBC block equal to one ECB block; the first 5
  // bytes of the result are the mask.
  gnutls_cipher_set_iv(handle_->h, iv, 16);
  uint8_t block[16];
  if (gnutls_cipher_encrypt2(handle_->h, sample, 16, block, 16) < 0) return false;
  std::memcpy(out, block, 5);
  return true;
}

// ---- DirectionKeys ----

Result<DirectionKeys> DirectionKeys::fromSecret(Aead a, ByteView secret) {
  DirectionKeys d;
  d.aead = a;
  // The secret is kept so that next() can derive the following key phase from it.
  d.secret.assign(secret.begin(), secret.end());
  auto pk = PacketKey::fromSecret(a, secret);
  if (!pk) return pk.error();
  auto hk = HeaderKey::fromSecret(a, secret);
  if (!hk) return hk.error();
  d.packet = std::move(*pk);
  d.header = std::move(*hk);
  return d;
}

Result<DirectionKeys> DirectionKeys::next() const {
  DirectionKeys d;
  d.aead = aead;
  // Only the packet key is rebuilt; d.header stays default-constructed and so tests false.
  d.secret = nextKeyPhaseSecret(aead, secret);
  auto pk = PacketKey::fromSecret(aead, d.secret);
  if (!pk) return pk.error();
  d.packet = std::move(*pk);
  // The header key survives key updates; the caller keeps using its own.
  return d;
}

void applyHeaderProtection(const HeaderKey& hk, uint8_t* pkt, size_t pnOffset, size_t pnLen) {
  uint8_t m[5];
  // Unlike removal, this checks no length, so the caller's buffer must hold pnOffset + 20 bytes of
  // already sealed ciphertext.
  if (!hk.mask(pkt + pnOffset + 4, m)) return;
  // A set top bit marks a long header, whose low 4 bits are masked; a short header has its low 5
  // bits masked.
  pkt[0] ^= m[0] & ((pkt[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pnLen; ++i) pkt[pnOffset + i] ^= m[1 + i];
}

std::optional<size_t> removeHeaderProtection(const HeaderKey& hk, uint8_t* pkt, size_t pktLen, size_t pnOffset) {
  // The sample needs 16 bytes beginning 4 bytes past the packet-number offset.
  if (pnOffset + 4 + kHpSampleLen > pktLen) return std::nullopt;
  uint8_t m[5];
  if (!hk.mask(pkt + pnOffset + 4, m)) return std::nullopt;
  pkt[0] ^= m[0] & ((pkt[0] & 0x80) ? 0x0f : 0x1f);
  // The length must be read only after the first byte is unmasked: low bits 0b10 give a 3-byte
  // packet number, unmasked with m[1] to m[3].
  size_t pnLen = (pkt[0] & 0x03) + 1;
  for (size_t i = 0; i < pnLen; ++i) pkt[pnOffset + i] ^= m[1 + i];
  return pnLen;
}

std::optional<std::array<uint8_t, 16>> retryIntegrityTag(ByteView originalDcid, ByteView retryWithoutTag) {
  Bytes pseudo;
  pseudo.reserve(1 + originalDcid.size() + retryWithoutTag.size());
  // The pseudo packet is one length byte for the original DCID, the DCID itself, then the Retry
  // packet without its tag.
  pseudo.push_back(static_cast<uint8_t>(originalDcid.size()));
  pseudo.insert(pseudo.end(), originalDcid.begin(), originalDcid.end());
  pseudo.insert(pseudo.end(), retryWithoutTag.begin(), retryWithoutTag.end());
  auto key = PacketKey::make(Aead::Aes128Gcm, ByteView(kRetryKeyV1), ByteView(kRetryNonceV1));
  if (!key) return std::nullopt;
  // The nonce is used as is: packet number 0 leaves it unchanged.
  std::array<uint8_t, 16> tag{};
  uint8_t buf[16];
  // Sealing a zero-length payload writes only the 16-byte tag into buf.
  if (!key->seal(0, pseudo, buf, 0)) return std::nullopt;
  std::memcpy(tag.data(), buf, 16);
  return tag;
}

void randomBytes(std::span<uint8_t> out) {
  // An empty span returns before GnuTLS is called.
  if (out.empty()) return;
  gnutls_rnd(GNUTLS_RND_NONCE, out.data(), out.size());
}

}  // namespace ovry::quic
