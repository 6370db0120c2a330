/*
 * Drives the SOCKS5 inbound of a Harness client with raw bytes and compares the replies as hex.
 * The tests cover malformed or unsupported negotiation, a tunneled CONNECT that relays and counts
 * bytes, how each address type becomes the target text handed to the tunnel, and which targets
 * each route mode tunnels or dials directly. connectRequest builds the greeting and the request in
 * one buffer, so each case is a single write.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace ovry::proxy::testing {
namespace {

// Hex text makes a byte mismatch readable in the failure output.
std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Both are the 10-byte SOCKS5 reply with an IPv4 address type and zero address and port; they
// differ only in the reply code byte.
const std::string kRefused = std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kSucceeded = std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

TEST(Socks5, MalformedNegotiationGetsExactlyTheListedReply) {
  Harness h;
  // The two-byte method reply comes whenever a full greeting arrives, even one offering only
  // method 0x02 or no methods; the request reply follows only for a complete request, with code
  // 0x07 for bind, UDP associate and request version 4 and 0x08 for address type 5, and a request
  // cut short gets no reply.
  struct Case {
    const char* name;
    std::vector<uint8_t> send;
    std::string expect;  // everything the client receives before the close
  } cases[] = {
      {"greeting version 4", {0x04, 0x01, 0x00}, ""},
      {"greeting cut short", {0x05}, ""},
      {"method list cut short", {0x05, 0x03, 0x00}, ""},
      {"bind", {0x05, 0x01, 0x02, 0x05, 0x02, 0x00, 0x01, 1, 2, 3, 4, 0, 80},
       std::string("\x05\x00", 2) + std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10)},
      {"udp associate", {0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       std::string("\x05\x00", 2) + std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10)},
      {"request version 4", {0x05, 0x01, 0x00, 0x04, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0, 80},
       std::string("\x05\x00", 2) + std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10)},
      {"address type 5", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4, 0, 80},
       std::string("\x05\x00", 2) + std::string("\x05\x08\x00\x01\0\0\0\0\0\0", 10)},
      {"ipv4 cut short", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 1, 2}, std::string("\x05\x00", 2)},
      {"port cut short", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 1, 'a', 0}, std::string("\x05\x00", 2)},
      {"no methods, then cut", {0x05, 0x00, 0x05, 0x01}, std::string("\x05\x00", 2)},
  };
  for (const auto& c : cases) {
    auto s = connectTo(h.io, h.socksPort());
    sendBytes(s, c.send);
    // The inbound may already have closed the connection: that is fine.
    boost::system::error_code ec;
    // Half-closing the send side makes the cut-short cases meet end of stream rather than a read
    // that never completes.
    s.shutdown(tcp::socket::shutdown_send, ec);
    EXPECT_EQ(hex(readAll(s)), hex(c.expect)) << c.name;
  }
  EXPECT_TRUE(h.session->openedCopy().empty());
  // Counters are back where they were on every path.
  for (int i = 0; i < 100 && h.client->Stats().Connected != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto st = h.client->Stats();
  EXPECT_EQ(st.Connected, 0);
  // Every case was counted as a connection, ten in all, even those closed during the greeting.
  EXPECT_EQ(st.TotalConns, static_cast<int64_t>(std::size(cases)));
  EXPECT_EQ(st.TunneledNow, 0);
  EXPECT_EQ(st.DirectNow, 0);
}

// The greeting offers only method 0x02, then a CONNECT follows; a domain's address bytes must
// already start with its length. Port 8080 goes out as 0x1f, 0x90.
std::vector<uint8_t> connectRequest(uint8_t atyp, const std::vector<uint8_t>& addr, unsigned short port) {
  std::vector<uint8_t> b{0x05, 0x01, 0x02, 0x05, 0x01, 0x00, atyp};
  b.insert(b.end(), addr.begin(), addr.end());
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  return b;
}

TEST(Socks5, TunnelsAndRelaysWithCounters) {
  EchoServer echo;
  Harness h(route::ModeGlobal);
  auto s = connectTo(h.io, h.socksPort());
  std::string name = "localhost";
  // A domain address is its length byte, 9 here, followed by the name.
  std::vector<uint8_t> addr{static_cast<uint8_t>(name.size())};
  addr.insert(addr.end(), name.begin(), name.end());
  sendBytes(s, connectRequest(0x03, addr, echo.port()));
  EXPECT_EQ(hex(readExactly(s, 12)), hex(std::string("\x05\x00", 2) + kSucceeded));
  EXPECT_EQ(h.client->Stats().TunneledNow, 1);
  sendText(s, "hello through the tunnel");
  EXPECT_EQ(readExactly(s, 24), "hello through the tunnel");
  s.close();
  for (int i = 0; i < 200 && h.client->Stats().Connected != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto st = h.client->Stats();
  EXPECT_EQ(st.Connected, 0);
  EXPECT_EQ(st.TunneledNow, 0);
  // 24 is the length of the text sent and echoed; the SOCKS5 negotiation bytes are not counted.
  EXPECT_EQ(st.BytesUp, 24);
  EXPECT_EQ(st.BytesDown, 24);
  // The tunnel gets the domain text as sent, not a resolved address.
  EXPECT_EQ(h.session->openedCopy(), std::vector<std::string>{fmt::format("localhost:{}", echo.port())});
}

TEST(Socks5, DestinationTextByAddressType) {
  EchoServer echo;
  Harness h(route::ModeGlobal);
  auto p = echo.port();
  // The IPv4-mapped IPv6 form of loopback: ten zero bytes, two 0xff bytes, then the four IPv4
  // bytes.
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  struct Case {
    uint8_t atyp;
    std::vector<uint8_t> addr;
    std::string target;
  } cases[] = {
      {0x01, {127, 0, 0, 1}, fmt::format("127.0.0.1:{}", p)},
      {0x04, mapped, fmt::format("127.0.0.1:{}", p)},
      {0x03, {9, '1', '2', '7', '.', '0', '.', '0', '.', '1'}, fmt::format("127.0.0.1:{}", p)},
  };
  for (const auto& c : cases) {
    auto s = connectTo(h.io, h.socksPort());
    sendBytes(s, connectRequest(c.atyp, c.addr, p));
    EXPECT_EQ(hex(readExactly(s, 12)), hex(std::string("\x05\x00", 2) + kSucceeded));
  }
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.target);
  // All three forms reach the tunnel as the same dotted IPv4 text, in request order.
  EXPECT_EQ(h.session->openedCopy(), want);

  // A real IPv6 destination is bracketed; the dial fails (nothing listens on
  // ::1 here) and is answered 0x05 with the log line.
  h.session->fail = true;
  std::vector<uint8_t> v6(16, 0);
  v6[15] = 1;
  auto s = connectTo(h.io, h.socksPort());
  sendBytes(s, connectRequest(0x04, v6, 443));
  // readAll, since the inbound closes the connection after the refusal.
  EXPECT_EQ(hex(readAll(s)), hex(std::string("\x05\x00", 2) + kRefused));
  auto opened = h.session->openedCopy();
  EXPECT_EQ(opened.back(), "[::1]:443");
  auto ev = h.events();
  EXPECT_EQ(ev.back(), "tunnel [::1]:443: connection closed: server gone");
}

TEST(Socks5, RoutesByMode) {
  EchoServer echo;
  // Loopback is not a mainland address: smart tunnels it, direct dials it.
  for (auto [mode, tunneled] : {std::pair{route::ModeSmart, true}, std::pair{route::ModeDirect, false},
                                std::pair{route::ModeGlobal, true}}) {
    // A new Harness for each mode, so the opened count starts at zero each time.
    Harness h(mode);
    auto s = connectTo(h.io, h.socksPort());
    sendBytes(s, connectRequest(0x01, {127, 0, 0, 1}, echo.port()));
    EXPECT_EQ(hex(readExactly(s, 12)), hex(std::string("\x05\x00", 2) + kSucceeded));
    EXPECT_EQ(h.session->openedCopy().size(), tunneled ? 1u : 0u) << route::String(mode);
  }
  // A mainland address and a listed domain go direct in smart mode and
  // through the tunnel in global mode. The harness never dials off the
  // machine: its direct dialer refuses such targets, which the reply shows.
  {
    Harness h(route::ModeSmart);
    for (auto req : {connectRequest(0x01, {114, 114, 114, 114}, 53),
                     connectRequest(0x03, {9, 'b', 'a', 'i', 'd', 'u', '.', 'c', 'o', 'm'}, 443)}) {
      auto s = connectTo(h.io, h.socksPort());
      sendBytes(s, req);
      EXPECT_EQ(hex(readAll(s)), hex(std::string("\x05\x00", 2) + kRefused));
    }
    // Neither target reached the tunnel; the direct dialer tried both, in order.
    EXPECT_EQ(h.session->openedCopy().size(), 0u);
    EXPECT_EQ(h.directDialsCopy(), (std::vector<std::string>{"114.114.114.114:53", "baidu.com:443"}));
    EXPECT_EQ(h.events().back(), "direct baidu.com:443: test: no route off this machine");
    // The mode change takes effect for the next connection on the running client.
    h.client->SetMode(route::ModeGlobal);
    h.session->fail = true;
    auto s = connectTo(h.io, h.socksPort());
    sendBytes(s, connectRequest(0x03, {9, 'b', 'a', 'i', 'd', 'u', '.', 'c', 'o', 'm'}, 443));
    EXPECT_EQ(hex(readAll(s)), hex(std::string("\x05\x00", 2) + kRefused));
    // With fail set the tunnel still records the target, and it is the only one this client ever
    // opened.
    EXPECT_EQ(h.session->openedCopy(), std::vector<std::string>{"baidu.com:443"});
  }
}

}  // namespace
}  // namespace ovry::proxy::testing
