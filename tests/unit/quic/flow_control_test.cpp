/*
 * Unit tests for the flow-control bookkeepers: SendCredit for limits the peer grants us,
 * ReceiveWindow for the limits we advertise, and the outgoing and incoming stream-count limits.
 * Each pairs a raise or consume path with take* methods that report a signal once: a blocked
 * state, a window update or a resend. on*Lost hooks re-arm a signal only when the lost value is
 * still current.
 */
#include "quic/flow_control.h"

#include <gtest/gtest.h>

namespace ovry::quic {
namespace {

TEST(SendCreditTest, LimitOnlyGrowsAndBlockedIsAnnouncedOncePerLimit) {
  SendCredit c(1000);
  EXPECT_EQ(c.available(), 1000u);
  c.consume(600);
  EXPECT_FALSE(c.takeBlocked());
  c.consume(400);
  EXPECT_EQ(c.available(), 0u);
  // The blocked signal is raised only once available credit reaches zero, and it is reported a
  // single time per limit.
  EXPECT_TRUE(c.takeBlocked());
  EXPECT_FALSE(c.takeBlocked());
  // Lost DATA_BLOCKED for the current limit: announce again.
  c.onBlockedLost(1000);
  EXPECT_TRUE(c.takeBlocked());
  // raise accepts only a strictly larger limit. A smaller or equal value changes nothing and
  // returns false.
  EXPECT_FALSE(c.raise(900));  // reordered, smaller: ignored
  EXPECT_FALSE(c.raise(1000));
  EXPECT_TRUE(c.raise(1500));
  EXPECT_EQ(c.available(), 500u);
  // 1000 is no longer the limit, so losing a report about it re-arms nothing.
  c.onBlockedLost(1000);  // stale: nothing to repeat
  EXPECT_FALSE(c.takeBlocked());
  c.consume(500);
  EXPECT_TRUE(c.takeBlocked());  // blocked again at the new limit
}

TEST(ReceiveWindowTest, StreamWindowEnforcedAndUpdatedAtHalf) {
  ReceiveWindow w(kDefaultStreamReceiveWindow);
  // The default stream window is 8 MiB. onReceivedUpTo takes the highest offset seen, so one byte
  // past it is a flow-control error.
  EXPECT_EQ(w.limit(), 8u << 20);
  EXPECT_EQ(w.onReceivedUpTo(8u << 20), TransportError::NoError);
  EXPECT_EQ(w.onReceivedUpTo((8u << 20) + 1), TransportError::FlowControlError);
  EXPECT_EQ(w.onReceivedUpTo(100), TransportError::NoError);  // lower offsets are fine (retransmits)
  // An update becomes due once half the window is consumed. 4 MiB minus one byte is not enough;
  // one more byte is.
  w.onConsumed((4u << 20) - 1);
  EXPECT_FALSE(w.updateDue());
  w.onConsumed(1);
  EXPECT_TRUE(w.updateDue());
  // The new limit is consumed + window: 4 MiB + 8 MiB = 12 MiB.
  EXPECT_EQ(w.takeUpdate(), 12u << 20);
  EXPECT_FALSE(w.updateDue());
  EXPECT_EQ(w.onReceivedUpTo(12u << 20), TransportError::NoError);
  // The MAX_STREAM_DATA frame was lost: resend the current value only.
  w.onUpdateLost(10u << 20);
  EXPECT_FALSE(w.resendDue());
  w.onUpdateLost(12u << 20);
  EXPECT_TRUE(w.resendDue());
  EXPECT_EQ(w.takeResend(), 12u << 20);
}

TEST(ReceiveWindowTest, ConnectionWindowCountsNewBytes) {
  ReceiveWindow w(kDefaultConnReceiveWindow);
  // onReceivedMore adds new bytes instead of taking an offset. 15 + 5 MiB reaches the 20 MiB
  // default, and one more byte overflows.
  EXPECT_EQ(w.onReceivedMore(15u << 20), TransportError::NoError);
  EXPECT_EQ(w.onReceivedMore(5u << 20), TransportError::NoError);
  EXPECT_EQ(w.onReceivedMore(1), TransportError::FlowControlError);
  EXPECT_EQ(w.received(), 20u << 20);
  w.onConsumed(10u << 20);
  ASSERT_TRUE(w.updateDue());
  // Half of 20 MiB is consumed, so the limit moves to 10 + 20 = 30 MiB.
  EXPECT_EQ(w.takeUpdate(), 30u << 20);
  EXPECT_EQ(w.onReceivedMore(10u << 20), TransportError::NoError);
}

TEST(StreamLimitTest, OutgoingStreamsStopAtThePeersLimit) {
  OutgoingStreamLimit l(2);
  uint64_t idx = 99;
  // open hands out consecutive stream indices from 0 while they are below the peer's limit.
  EXPECT_TRUE(l.open(idx));
  EXPECT_EQ(idx, 0u);
  EXPECT_TRUE(l.open(idx));
  EXPECT_EQ(idx, 1u);
  EXPECT_FALSE(l.takeBlocked());  // not blocked until someone tries
  EXPECT_FALSE(l.open(idx));
  EXPECT_TRUE(l.takeBlocked());
  EXPECT_FALSE(l.takeBlocked());
  // 1 is below the current limit of 2, so it is ignored.
  EXPECT_FALSE(l.raise(1));
  EXPECT_TRUE(l.raise(3));
  EXPECT_TRUE(l.open(idx));
  EXPECT_EQ(idx, 2u);
  l.raise(uint64_t{1} << 62);
  // Values above 2^60 are clamped to 2^60.
  EXPECT_EQ(l.max(), uint64_t{1} << 60);
}

TEST(StreamLimitTest, IncomingStreamsCheckedAndReplenished) {
  IncomingStreamLimit l(4);
  // The argument is the peer's stream index. With a limit of 4, indices 0..3 are allowed and 4 is
  // not.
  EXPECT_EQ(l.onPeerStream(3), TransportError::NoError);
  EXPECT_EQ(l.onPeerStream(4), TransportError::StreamLimitError);
  l.onStreamClosed();
  EXPECT_FALSE(l.updateDue());
  l.onStreamClosed();
  // After two closes, half of the 4 allowed, a MAX_STREAMS is due. It raises the limit by the
  // closed count, 4 + 2 = 6.
  EXPECT_TRUE(l.updateDue());
  EXPECT_EQ(l.takeUpdate(), 6u);
  EXPECT_EQ(l.onPeerStream(5), TransportError::NoError);
  EXPECT_FALSE(l.updateDue());
  // A kind we never allow (incoming bidirectional streams for a client).
  IncomingStreamLimit none(0);
  EXPECT_EQ(none.onPeerStream(0), TransportError::StreamLimitError);
  // With a limit of zero, closes never trigger an update.
  none.onStreamClosed();
  EXPECT_FALSE(none.updateDue());
}

}  // namespace
}  // namespace ovry::quic
