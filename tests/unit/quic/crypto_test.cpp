// Packet protection checked against the worked examples of RFC 9001
// Appendix A: key derivation, the client and server Initial packets, the
// Retry integrity tag and the ChaCha20-Poly1305 short-header packet.

#include "quic/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/packet.h"

namespace ovry::quic {
namespace {

// Pairs hex digits high nibble first and skips any other character, such as the spaces inside the
// constants below. Uppercase letters are skipped too, and an unpaired final digit is dropped.
Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// The client's original destination ID. It is the input to deriveInitialSecrets and the value
// verifyRetry checks against.
const Bytes kDcid = hex("8394c8f03e515708");

TEST(QuicCrypto, InitialKeySchedule) {
  // Each direction gets its own secret. Each secret is then expanded by label into a 16-byte
  // AES-128-GCM key, a 12-byte IV and a 16-byte header protection key.
  InitialSecrets s = deriveInitialSecrets(kDcid);
  EXPECT_EQ(s.client, hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(s.server, hex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));
  struct Case {
    const Bytes* secret;
    const char* label;
    size_t len;
    const char* want;
  } cases[] = {
      {&s.client, "quic key", 16, "1f369613dd76d5467730efcbe3b1a22d"},
      {&s.client, "quic iv", 12, "fa044b2f42a3fd3b46fb255c"},
      {&s.client, "quic hp", 16, "9f50449e04a0e810283a1e9933adedd2"},
      {&s.server, "quic key", 16, "cf3a5331653c364c88f0f379b6067e37"},
      {&s.server, "quic iv", 12, "0ac1493ca1905853b0bba03e"},
      {&s.server, "quic hp", 16, "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const auto& c : cases) {
    // Streaming c.label makes a failure name the case that broke.
    EXPECT_EQ(hkdfExpandLabel(Aead::Aes128Gcm, *c.secret, c.label, {}, c.len), hex(c.want)) << c.label;
  }
}

// The CRYPTO frame that fills the start of the client Initial payload. Everything after it in the
// packet is left as zero bytes, which parse as PADDING.
const char* kClientCrypto =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c000004130113 02010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a 00080006001d00170018001000070005"
    "04616c706e0005000501000000000033 00260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce1 5d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408 050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff050480 00ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806 048000ffff";

// The full 1200-byte protected client Initial that the built packet must match byte for byte.
const char* kClientInitialProtected =
    "c000000001088394c8f03e5157080000 449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c 0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a12 82a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba1 7c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89 eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae81215 4682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf3 62c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e 610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5 eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d8 2df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7 961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4 faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d874 3eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7 fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a 33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a22 9a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf 330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f0 5796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576 f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff2 8f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f 6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37 252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accd d5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4 dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c 4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a07 1b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b4381303 68cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e5 66d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499d bd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433 bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885 c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723 c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd8 04a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356f bf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905dd f3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be 0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b 8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";

// Protects a packet whose header (with the plain packet number) is already
// in `pkt`, followed by the payload and room for the tag.
void protect(const DirectionKeys& k, Bytes& pkt, size_t headerLen, size_t pnLen, uint64_t pn) {
  // The buffer holds header, payload and a tag-sized tail. seal encrypts the payload in place and
  // writes the tag into that tail.
  size_t payloadLen = pkt.size() - headerLen - kAeadTagLen;
  ASSERT_TRUE(k.packet.seal(pn, ByteView(pkt.data(), headerLen), pkt.data() + headerLen, payloadLen));
  // Header protection is applied after sealing, because its mask is sampled from the ciphertext.
  // The packet number starts pnLen bytes before the header end.
  applyHeaderProtection(k.header, pkt.data(), headerLen - pnLen, pnLen);
}

TEST(QuicCrypto, ClientInitialMatchesRfcAndOpens) {
  InitialSecrets s = deriveInitialSecrets(kDcid);
  auto keys = DirectionKeys::fromSecret(Aead::Aes128Gcm, s.client);
  ASSERT_TRUE(keys);

  // Build the packet with our own header writer.
  ConnectionId dcid(kDcid);
  Bytes pkt(1200);
  // No source ID, no token, packet number 2 written in 4 bytes. This gives a 22-byte header.
  size_t hlen = writeLongHeader(pkt.data(), PacketType::Initial, dcid, ConnectionId(), {}, 2, 4);
  ASSERT_EQ(hlen, 22u);
  Bytes frames = hex(kClientCrypto);
  std::copy(frames.begin(), frames.end(), pkt.begin() + hlen);  // the rest stays PADDING
  // The Length field ends where the packet number begins (hlen - 4). It counts everything after
  // that point: 1200 - 18 = 1182 bytes.
  setLongHeaderLength(pkt.data(), hlen - 4, 1200 - (hlen - 4));
  EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + hlen), hex("c300000001088394c8f03e5157080000449e00000002"));
  protect(*keys, pkt, hlen, 4, 2);
  EXPECT_EQ(pkt, hex(kClientInitialProtected));

  // And the server side opens it again.
  auto hdr = parsePacketHeader(pkt, 8);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->kind, PacketKind::Initial);
  EXPECT_EQ(hdr->dcid, dcid);
  EXPECT_EQ(hdr->packetLen, 1200u);
  // Unmasking recovers the packet-number length from the first byte, here 4.
  auto pnLen = removeHeaderProtection(keys->header, pkt.data(), pkt.size(), hdr->pnOffset);
  ASSERT_EQ(pnLen, 4u);
  size_t h = hdr->pnOffset + *pnLen;
  // The unprotected header is the associated data, and decryption is in place. 1200 - 22 header -
  // 16 tag leaves 1162 bytes of plaintext.
  auto plain = keys->packet.open(2, ByteView(pkt.data(), h), pkt.data() + h, pkt.size() - h);
  ASSERT_EQ(plain, 1162u);
  EXPECT_TRUE(std::equal(frames.begin(), frames.end(), pkt.begin() + h));
}

TEST(QuicCrypto, ServerInitialMatchesRfc) {
  InitialSecrets s = deriveInitialSecrets(kDcid);
  auto keys = DirectionKeys::fromSecret(Aead::Aes128Gcm, s.server);
  ASSERT_TRUE(keys);
  Bytes payload = hex(
      "02000000000600405a020000560303ee fce7f7b37ba1d1632e96677825ddf739"
      "88cfc79825df566dc5430b9a045a1200 130100002e00330024001d00209d3c94"
      "0d89690b84d08a60993c144eca684d10 81287c834d5311bcf32bb9da1a002b00020304");
  // The 64-byte buffer is only scratch for the header. It is trimmed to hlen, then the payload and
  // tag room are appended.
  Bytes pkt(64);
  ConnectionId scid(hex("f067a5502a4262b5"));
  // Empty destination ID, the server's source ID, packet number 1 in 2 bytes.
  size_t hlen = writeLongHeader(pkt.data(), PacketType::Initial, ConnectionId(), scid, {}, 1, 2);
  pkt.resize(hlen);
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  pkt.resize(pkt.size() + kAeadTagLen);
  // The Length field covers the 2-byte packet number, the payload and the tag.
  setLongHeaderLength(pkt.data(), hlen - 2, 2 + payload.size() + kAeadTagLen);
  EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + hlen), hex("c1000000010008f067a5502a4262b50040750001"));
  protect(*keys, pkt, hlen, 2, 1);
  EXPECT_EQ(pkt, hex("cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
                     "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
                     "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
                     "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
                     "2158407dd074ee"));
}

TEST(QuicCrypto, RetryIntegrity) {
  Bytes retry = hex("ff000000010008f067a5502a4262b574 6f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  // The integrity tag is checked against the original destination ID. That is why a different ID,
  // or any altered bit, makes it fail.
  EXPECT_TRUE(verifyRetry(retry, kDcid));
  auto hdr = parsePacketHeader(retry, 0);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->kind, PacketKind::Retry);
  EXPECT_EQ(Bytes(hdr->token.begin(), hdr->token.end()), hex("746f6b656e"));  // "token"
  // A different original DCID or one flipped bit fails the check.
  EXPECT_FALSE(verifyRetry(retry, hex("8394c8f03e515709")));
  retry[10] ^= 1;
  EXPECT_FALSE(verifyRetry(retry, kDcid));
}

TEST(QuicCrypto, ChaCha20ShortHeaderMatchesRfcAndKeyUpdate) {
  // The same secret gives a 32-byte packet key and a 32-byte header key, and nextKeyPhaseSecret
  // derives the next phase's secret from it.
  Bytes secret = hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  EXPECT_EQ(hkdfExpandLabel(Aead::ChaCha20Poly1305, secret, "quic key", {}, 32),
            hex("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"));
  EXPECT_EQ(hkdfExpandLabel(Aead::ChaCha20Poly1305, secret, "quic hp", {}, 32),
            hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
  EXPECT_EQ(nextKeyPhaseSecret(Aead::ChaCha20Poly1305, secret),
            hex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));

  auto keys = DirectionKeys::fromSecret(Aead::ChaCha20Poly1305, secret);
  ASSERT_TRUE(keys);
  const uint64_t pn = 654360564;
  // Room for the 4-byte header, one PING byte and the tag.
  Bytes pkt(4 + 1 + kAeadTagLen);
  // Empty destination ID, key phase bit clear, packet number truncated to 3 bytes. This gives a
  // 4-byte header.
  size_t hlen = writeShortHeader(pkt.data(), ConnectionId(), false, pn, 3);
  ASSERT_EQ(hlen, 4u);
  EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 4), hex("4200bff4"));
  pkt[4] = 0x01;  // PING
  protect(*keys, pkt, hlen, 3, pn);
  EXPECT_EQ(pkt, hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));

  // Round trip through the receive path, with the packet number recovered
  // from its 3-byte truncation.
  auto hdr = parsePacketHeader(pkt, 0);
  ASSERT_TRUE(hdr);
  auto pnLen = removeHeaderProtection(keys->header, pkt.data(), pkt.size(), hdr->pnOffset);
  ASSERT_EQ(pnLen, 3u);
  // Rebuilds the 3 unmasked packet-number bytes as a big-endian value.
  uint64_t truncated = (uint64_t{pkt[1]} << 16) | (uint64_t{pkt[2]} << 8) | pkt[3];
  // With the largest seen number 10 below pn, the 24-bit truncated value expands back to the full
  // pn.
  EXPECT_EQ(decodePacketNumber(pn - 10, true, truncated, 3), pn);
  auto plain = keys->packet.open(pn, ByteView(pkt.data(), 4), pkt.data() + 4, pkt.size() - 4);
  ASSERT_EQ(plain, 1u);
  EXPECT_EQ(pkt[4], 0x01);
}

TEST(QuicCrypto, AllSuitesRoundTripAndRejectTampering) {
  for (Aead a : {Aead::Aes128Gcm, Aead::Aes256Gcm, Aead::ChaCha20Poly1305}) {
    // Each suite's secret length, filled with a constant byte.
    Bytes secret(aeadSecretLen(a), 0x5a);
    auto k = DirectionKeys::fromSecret(a, secret);
    ASSERT_TRUE(k);
    Bytes header = {0x41, 1, 2, 3};
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    Bytes buf = payload;
    // The buffer is extended by the tag length, because seal appends the tag after the payload.
    buf.resize(payload.size() + kAeadTagLen);
    ASSERT_TRUE(k->packet.seal(7, header, buf.data(), payload.size()));
    // open decrypts in place, so this copy restores the ciphertext before each tampering check.
    Bytes sealed = buf;
    auto n = k->packet.open(7, header, buf.data(), buf.size());
    ASSERT_EQ(n, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
    // Wrong packet number, wrong header, flipped ciphertext: all rejected.
    buf = sealed;
    EXPECT_FALSE(k->packet.open(8, header, buf.data(), buf.size()));
    buf = sealed;
    Bytes h2 = header;
    h2[1] ^= 1;
    EXPECT_FALSE(k->packet.open(7, h2, buf.data(), buf.size()));
    buf = sealed;
    buf[5] ^= 0x80;
    EXPECT_FALSE(k->packet.open(7, header, buf.data(), buf.size()));
    // The next phase uses a different key but the same header key.
    auto next = k->next();
    ASSERT_TRUE(next);
    EXPECT_NE(next->secret, k->secret);
    buf = sealed;
    // The old ciphertext fails under the next phase's packet key.
    EXPECT_FALSE(next->packet.open(7, header, buf.data(), buf.size()));
  }
}

}  // namespace
}  // namespace ovry::quic
