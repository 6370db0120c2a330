// The UDP session table: delivery by session id without blocking, and the
// clean-up when the datagram source ends.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <string>
#include <vector>

#include "base/event.h"
#include "hy2/udp_session.h"

namespace ovry::hy2 {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// Hands out the queued datagrams, then waits for `end` and fails like a
// connection that has gone.
class FakeSource final : public DatagramSource {
 public:
  std::deque<Bytes> pending;
  Event end;
  int reads = 0;

  asio::awaitable<Result<Bytes>> receiveDatagram() override {
    ++reads;
    if (!pending.empty()) {
      Bytes d = std::move(pending.front());
      pending.pop_front();
      co_return d;
    }
    co_await end.wait();
    co_return makeError("connection closed");
  }
};

Bytes message(uint32_t session, const std::string& payload) {
  UDPMessage m;
  m.SessionID = session;
  m.Addr = "127.0.0.1:53";
  m.Data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  return *encodeUDPMessage(m);
}

std::string payloadOf(const ReceivedMessage& m) { return std::string(m.msg.Data.begin(), m.msg.Data.end()); }

TEST(Hy2UdpSessions, DeliversBySessionDropsTheRestAndClosesEverythingAtTheEnd) {
  asio::io_context io;
  auto src = std::make_shared<FakeSource>();
  auto mgr = std::make_shared<udpSessionManager>(src);
  auto s7 = mgr->add(7);
  auto s8 = mgr->add(8);
  ASSERT_TRUE(s7 && s8);
  EXPECT_EQ(mgr->add(7), nullptr);  // an id is taken once

  src->pending.push_back(message(7, "first"));
  src->pending.push_back(Bytes{1, 2, 3});                            // too short: skipped
  src->pending.push_back(Bytes{0, 0, 0, 7, 0, 0, 0, 0, 0x05, 'a'});  // address cut short: skipped
  src->pending.push_back(message(9, "nobody"));                     // no such session: dropped
  src->pending.push_back(message(8, "for eight"));
  // More than the queue holds: the receive task drops instead of waiting.
  for (int i = 0; i < static_cast<int>(udpMessageChanSize) + 10; ++i)
    src->pending.push_back(message(7, "n" + std::to_string(i)));
  const size_t total = src->pending.size();

  bool finished = false;
  asio::co_spawn(
      io, [](std::shared_ptr<udpSessionManager> m, bool* done) -> asio::awaitable<void> {
        co_await udpSessionManager::run(std::move(m));
        *done = true;
      }(mgr, &finished),
      asio::detached);
  // Until every datagram was read and the task waits for the next one.
  for (int i = 0; i < 500 && src->reads <= static_cast<int>(total); ++i) io.run_for(std::chrono::milliseconds(10));
  io.restart();

  // Everything was read and the task now waits for the next datagram.
  EXPECT_FALSE(finished);
  EXPECT_EQ(src->reads, static_cast<int>(total) + 1);
  EXPECT_EQ(s7->ReceiveCh->size(), udpMessageChanSize);
  ASSERT_EQ(s8->ReceiveCh->size(), 1u);
  auto first = s7->ReceiveCh->tryGet();
  ASSERT_TRUE(first);
  EXPECT_EQ(payloadOf(**first), "first");
  EXPECT_EQ((*first)->msg.Addr, "127.0.0.1:53");
  auto eight = s8->ReceiveCh->tryGet();
  EXPECT_EQ(payloadOf(**eight), "for eight");
  EXPECT_EQ(mgr->count(), 2u);

  src->end.set();
  for (int i = 0; i < 500 && !finished; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(mgr->closed());
  EXPECT_EQ(mgr->count(), 0u);
  EXPECT_TRUE(s7->Closed.load());
  EXPECT_TRUE(s8->Closed.load());
  EXPECT_TRUE(s7->ReceiveCh->closed());
  // Messages already queued stay readable; nothing new gets in.
  EXPECT_TRUE(s7->ReceiveCh->tryGet());
  EXPECT_FALSE(s8->ReceiveCh->tryPut(std::make_shared<ReceivedMessage>()));
  EXPECT_EQ(mgr->add(10), nullptr);
}

}  // namespace
}  // namespace ovry::hy2
