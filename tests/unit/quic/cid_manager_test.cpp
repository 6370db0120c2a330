/*
 * Unit tests for PeerCids and LocalCids. PeerCids holds the connection IDs and reset tokens the
 * peer gave us. It takes NEW_CONNECTION_ID frames and queues the sequence numbers we must retire,
 * which callers drain with hasRetirement/takeRetirement. LocalCids creates our own IDs from an
 * injected random source. It hands them out through nextToIssue, capped by the peer's active
 * limit, and checks RETIRE_CONNECTION_ID through onRetire. The tests build predictable IDs and
 * tokens from sequence numbers so they can compare exact values.
 */
#include "quic/cid_manager.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovry::quic {
namespace {

using Bytes = std::vector<uint8_t>;

// A NEW_CONNECTION_ID whose ID and token are derived from the sequence.
struct Ncid {
  Bytes cid;
  NewConnectionIdFrame f;
  // Every byte of the ID is 0x40 + seq + tag. So sequence 2 gives cidOf(0x42), consistent with the
  // initial cidOf(0x40) at sequence 0, and a nonzero tag gives a different ID for the same
  // sequence.
  Ncid(uint64_t seq, uint64_t retirePriorTo, uint8_t tag = 0) : cid(8, static_cast<uint8_t>(0x40 + seq + tag)) {
    f.sequence = seq;
    f.retirePriorTo = retirePriorTo;
    f.connectionId = cid;
    // Each sequence gets its own reset token, with every byte set to 0x80 + seq.
    f.resetToken.fill(static_cast<uint8_t>(0x80 + seq));
  }
};

ConnectionId cidOf(uint8_t b) {
  Bytes v(8, b);
  return ConnectionId(v);
}

TEST(PeerCidsTest, ActiveLimitAndRetirePriorTo) {
  // The limit is 4 active IDs. Sequence 0 from setInitial plus sequences 1..3 fill it exactly.
  PeerCids p(4);
  p.setInitial(cidOf(0x40));
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    Ncid n(seq, 0);
    EXPECT_EQ(p.onNewConnectionId(n.f), TransportError::NoError);
  }
  EXPECT_EQ(p.activeCount(), 4u);
  EXPECT_EQ(p.current(), cidOf(0x40));
  // retire_prior_to 2 retires 0 and 1 and moves us off sequence 0.
  Ncid n4(4, 2);
  EXPECT_EQ(p.onNewConnectionId(n4.f), TransportError::NoError);
  // Once 0 and 1 are retired, the current ID moves to the lowest remaining sequence, 2.
  EXPECT_EQ(p.currentSequence(), 2u);
  EXPECT_EQ(p.current(), cidOf(0x42));
  std::vector<uint64_t> retired;
  while (p.hasRetirement()) retired.push_back(p.takeRetirement());
  // Retirements come out in ascending sequence order.
  EXPECT_EQ(retired, (std::vector<uint64_t>{0, 1}));
  // A late frame below retire_prior_to is retired at once.
  Ncid late(1, 0);
  EXPECT_EQ(p.onNewConnectionId(late.f), TransportError::NoError);
  ASSERT_TRUE(p.hasRetirement());
  EXPECT_EQ(p.takeRetirement(), 1u);
  // One more than our limit (2,3,4 active + 5,6).
  Ncid n5(5, 0);
  EXPECT_EQ(p.onNewConnectionId(n5.f), TransportError::NoError);
  Ncid n6(6, 0);
  // After 5 the active set is 2, 3, 4 and 5, which is the limit of 4. Sequence 6 would make five,
  // so it fails.
  EXPECT_EQ(p.onNewConnectionId(n6.f), TransportError::ConnectionIdLimitError);
}

TEST(PeerCidsTest, RepeatsMustMatch) {
  PeerCids p(4);
  p.setInitial(cidOf(0x40));
  Ncid n1(1, 0);
  EXPECT_EQ(p.onNewConnectionId(n1.f), TransportError::NoError);
  // A repeat with identical content is accepted. The same sequence with a different ID, or the
  // same ID under a new sequence, is a protocol violation.
  EXPECT_EQ(p.onNewConnectionId(n1.f), TransportError::NoError);  // exact repeat
  Ncid other(1, 0, 9);
  EXPECT_EQ(p.onNewConnectionId(other.f), TransportError::ProtocolViolation);
  Ncid sameIdNewSeq(2, 0);
  sameIdNewSeq.f.connectionId = n1.cid;
  EXPECT_EQ(p.onNewConnectionId(sameIdNewSeq.f), TransportError::ProtocolViolation);

  // A peer that chose a zero-length ID may not issue new ones, so any NEW_CONNECTION_ID is
  // refused.
  PeerCids zero(4);
  zero.setInitial(ConnectionId{});
  EXPECT_EQ(zero.onNewConnectionId(n1.f), TransportError::ProtocolViolation);
}

TEST(PeerCidsTest, StatelessResetTokensAndRotation) {
  PeerCids p(4);
  p.setInitial(cidOf(0x40));
  ResetToken t0;
  t0.fill(0x11);
  p.setInitialResetToken(t0);
  Ncid n1(1, 0);
  p.onNewConnectionId(n1.f);

  // A 40-byte datagram whose last 16 bytes are overwritten with a candidate token.
  Bytes dgram(40, 0x5a);
  std::copy(t0.begin(), t0.end(), dgram.end() - 16);
  EXPECT_TRUE(p.isStatelessReset(dgram));
  std::copy(n1.f.resetToken.begin(), n1.f.resetToken.end(), dgram.end() - 16);
  EXPECT_TRUE(p.isStatelessReset(dgram));
  dgram.back() ^= 1;
  EXPECT_FALSE(p.isStatelessReset(dgram));
  // These last 16 bytes do equal t0, yet a 20-byte datagram is refused because of its length.
  Bytes tiny(20, 0x11);
  EXPECT_FALSE(p.isStatelessReset(tiny));

  // Rotation moves to the next unused sequence, 1, and queues 0 for retirement. After that, 0's
  // token no longer matches.
  EXPECT_TRUE(p.rotate());
  EXPECT_EQ(p.currentSequence(), 1u);
  EXPECT_EQ(p.takeRetirement(), 0u);
  EXPECT_FALSE(p.rotate());  // nothing unused left
  // A retired ID's token no longer counts.
  std::copy(t0.begin(), t0.end(), dgram.end() - 16);
  EXPECT_FALSE(p.isStatelessReset(dgram));
}

// A deterministic random source that writes 1, 2, 3, … across calls, so every generated ID is
// distinct and predictable. The byte wraps after 255.
struct CountingRandom {
  uint8_t next = 1;
  void operator()(std::span<uint8_t> out) {
    for (auto& b : out) b = next++;
  }
};

TEST(LocalCidsTest, IssuesUpToThePeersLimitAndReplacesRetiredOnes) {
  // The first argument is the ID length, so the initial ID has 8 bytes.
  LocalCids l(8, CountingRandom{});
  EXPECT_EQ(l.initial().len, 8u);
  LocalCids::Issue is;
  EXPECT_TRUE(l.nextToIssue(is));  // default peer limit 2: one more than seq 0
  EXPECT_EQ(is.seq, 1u);
  EXPECT_FALSE(l.nextToIssue(is));
  // Raising the limit to 3 makes room for exactly one more ID, sequence 2.
  l.setPeerActiveLimit(3);
  ASSERT_TRUE(l.nextToIssue(is));
  EXPECT_EQ(is.seq, 2u);
  const ConnectionId seq2 = is.cid;
  EXPECT_TRUE(l.isLocal(seq2.span()));
  EXPECT_FALSE(l.nextToIssue(is));

  // A lost announcement is sent again with the same content.
  l.onNewCidLost(2);
  ASSERT_TRUE(l.nextToIssue(is));
  EXPECT_EQ(is.seq, 2u);
  EXPECT_EQ(is.cid, seq2);

  // Sequence 7 was never issued, so retiring it is refused.
  EXPECT_EQ(l.onRetire(7, l.initial().span()), TransportError::ProtocolViolation);  // never issued
  // A RETIRE_CONNECTION_ID may not retire the ID its own packet was sent to. Retiring it from a
  // packet sent to the initial ID succeeds.
  EXPECT_EQ(l.onRetire(2, seq2.span()), TransportError::ProtocolViolation);         // its own packet
  EXPECT_EQ(l.onRetire(2, l.initial().span()), TransportError::NoError);
  // With 2 retired, one slot frees up under the limit of 3, so the next issue is sequence 3.
  EXPECT_EQ(l.activeCount(), 2u);
  ASSERT_TRUE(l.nextToIssue(is));
  EXPECT_EQ(is.seq, 3u);
  EXPECT_TRUE(l.isLocal(seq2.span()));  // recently retired: reordered packets still match

  // With a zero ID length, nothing is ever issued whatever the peer allows, and an empty
  // destination ID counts as ours.
  LocalCids none(0, CountingRandom{});
  none.setPeerActiveLimit(8);
  EXPECT_FALSE(none.nextToIssue(is));
  EXPECT_TRUE(none.isLocal({}));
}

}  // namespace
}  // namespace ovry::quic
