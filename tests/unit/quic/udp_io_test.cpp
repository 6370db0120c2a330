#include "quic/udp_io.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace ovry::quic {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

udp::socket loopbackSocket(asio::io_context& ctx) {
  udp::socket s(ctx);
  s.open(udp::v4());
  s.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return s;
}

// Datagram k: `size` bytes, each (k * 7 + i) mod 251, so a mix-up of order,
// boundaries or content shows.
std::vector<uint8_t> pattern(size_t k, size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>((k * 7 + i) % 251);
  return v;
}

struct Received {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<udp::endpoint> from;
};

// Reads until `want` datagrams arrived or nothing comes for a while.
Received collect(asio::io_context& ctx, UdpIo& rx, size_t want) {
  Received r;
  while (r.datagrams.size() < want) {
    bool ready = false;
    rx.asyncReceive([&](boost::system::error_code ec) { ready = !ec; });
    ctx.restart();
    ctx.run_for(2s);
    if (!ready) break;
    rx.receive(
        [&](uint8_t* d, size_t n, const udp::endpoint& from) {
          r.datagrams.emplace_back(d, d + n);
          r.from.push_back(from);
          return true;
        },
        1000);
  }
  return r;
}

// Queues `sizes` as consecutive datagrams, the way the packetizer does.
void sendAll(UdpIo& tx, const udp::endpoint& to, const std::vector<size_t>& sizes, size_t first = 0) {
  for (size_t k = 0; k < sizes.size(); ++k) {
    auto d = pattern(first + k, sizes[k]);
    std::memcpy(tx.sendSlot(), d.data(), d.size());
    ASSERT_TRUE(tx.commit(d.size(), to));
  }
  ASSERT_TRUE(tx.flushSends());
}

void expectPattern(const Received& r, const std::vector<size_t>& sizes, size_t first, const udp::endpoint& sender) {
  ASSERT_EQ(r.datagrams.size(), sizes.size());
  for (size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(r.datagrams[k], pattern(first + k, sizes[k]));
    EXPECT_EQ(r.from[k], sender);
  }
}

// A run of full-sized datagrams, a larger one (a path-MTU probe), more of
// the usual size, a short one that must end its batch, and a tail.
std::vector<size_t> mixedSizes() {
  std::vector<size_t> s;
  for (int i = 0; i < 50; ++i) s.push_back(1280);
  s.push_back(1452);
  for (int i = 0; i < 5; ++i) s.push_back(1280);
  s.push_back(300);
  for (int i = 0; i < 3; ++i) s.push_back(1452);
  s.push_back(1);
  return s;
}

TEST(UdpIoTest, BatchedDatagramsArriveWholeAndInOrder) {
  struct Case {
    bool gso, gro;
  };
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::string("gso ") + (c.gso ? "on" : "off") + ", gro " + (c.gro ? "on" : "off"));
    asio::io_context ctx;
    UdpIo tx(loopbackSocket(ctx), UdpIo::Options{c.gso, false});
    UdpIo rx(loopbackSocket(ctx), UdpIo::Options{false, c.gro});
    const auto sizes = mixedSizes();
    sendAll(tx, rx.localEndpoint(), sizes);
    expectPattern(collect(ctx, rx, sizes.size()), sizes, 0, tx.localEndpoint());
#ifdef __linux__
    // Loopback takes GSO: the 50 equal datagrams need only a few calls.
    if (c.gso) {
      EXPECT_TRUE(tx.batch().gsoActive());
      EXPECT_GE(tx.batch().gsoBatches(), 2u);
    }
    EXPECT_EQ(rx.batch().groActive(), c.gro);
#else
    EXPECT_EQ(tx.batch().gsoBatches(), 0u);
#endif
  }
}

TEST(UdpIoTest, OneSendGoesAfterWhatIsQueued) {
  asio::io_context ctx;
  UdpIo tx(loopbackSocket(ctx));
  UdpIo rx(loopbackSocket(ctx));
  const auto to = rx.localEndpoint();
  for (size_t k = 0; k < 3; ++k) {
    auto d = pattern(k, 1000);
    std::memcpy(tx.sendSlot(), d.data(), d.size());
    ASSERT_TRUE(tx.commit(d.size(), to));
  }
  auto last = pattern(3, 1000);
  ASSERT_EQ(tx.send(last, to), platform::SendStatus::Sent);  // e.g. a CONNECTION_CLOSE
  expectPattern(collect(ctx, rx, 4), {1000, 1000, 1000, 1000}, 0, tx.localEndpoint());
}

#ifdef __linux__
TEST(UdpIoTest, KernelRefusingGsoFallsBackAndRemembers) {
  asio::io_context ctx;
  udp::socket s = loopbackSocket(ctx);
  // A socket without UDP checksums cannot use segmentation offload: the
  // kernel answers EINVAL, as it does where GSO is missing.
  int one = 1;
  ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  UdpIo tx(std::move(s));
  UdpIo rx(loopbackSocket(ctx));
  ASSERT_TRUE(tx.batch().gsoActive()) << "GSO is tried until the kernel refuses it";
  const auto sizes = mixedSizes();
  sendAll(tx, rx.localEndpoint(), sizes);
  expectPattern(collect(ctx, rx, sizes.size()), sizes, 0, tx.localEndpoint());
  EXPECT_FALSE(tx.batch().gsoActive());
  EXPECT_EQ(tx.batch().gsoBatches(), 0u);
  // Later batches go one by one straight away.
  sendAll(tx, rx.localEndpoint(), sizes, 1000);
  expectPattern(collect(ctx, rx, sizes.size()), sizes, 1000, tx.localEndpoint());
}

TEST(UdpIoTest, SocketDoesNotFragment) {
  asio::io_context ctx;
  UdpIo io(loopbackSocket(ctx));
  int v = -1;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(io.socket().native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &v, &len), 0);
  EXPECT_EQ(v, IP_PMTUDISC_PROBE);
}

TEST(UdpIoTest, DatagramTooLargeForTheHostIsReportedAsSuch) {
  asio::io_context ctx;
  UdpIo tx(loopbackSocket(ctx));
  UdpIo rx(loopbackSocket(ctx));
  std::vector<uint8_t> big(70000, 1);  // above what IPv4 carries in one datagram
  EXPECT_EQ(tx.send(big, rx.localEndpoint()), platform::SendStatus::TooBig);
  std::vector<uint8_t> small(1200, 1);
  EXPECT_EQ(tx.send(small, rx.localEndpoint()), platform::SendStatus::Sent);
}
#endif

}  // namespace
}  // namespace ovry::quic
