/*
 * Checks the UDP message codec. encodeUDPMessage writes a big-endian header of session id, packet
 * id, fragment id and fragment count, then a varint address length, the address and the data.
 * ParseUDPMessage reads the message back, copying the address and leaving Data pointing into the
 * input. The boundary table pins which cuts report end of file and which lengths are protocol
 * errors.
 */
#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hy2/errors.h"
#include "hy2/protocol.h"

namespace ovry::hy2 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Header bytes for session 0x01020304, packet 0xbeef, fragment 2 of 3, as the encoding test
// checks.
const Bytes kHead = {0x01, 0x02, 0x03, 0x04, 0xbe, 0xef, 0x02, 0x03};

TEST(Hy2UDPMessage, EncodesAndParsesBackWithDataReferringToTheInput) {
  const Bytes payload = text("hello");
  UDPMessage m;
  m.SessionID = 0x01020304;
  m.PacketID = 0xbeef;
  m.FragID = 2;
  m.FragCount = 3;
  m.Addr = "1.2.3.4:53";
  m.Data = payload;
  // 8 header bytes, 1 length byte and 10 address bytes; Size adds the 5 data bytes.
  EXPECT_EQ(m.HeaderSize(), 8u + 1 + 10);
  EXPECT_EQ(m.Size(), 8u + 1 + 10 + 5);

  auto enc = encodeUDPMessage(m);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, cat({kHead, {0x0a}, text("1.2.3.4:53"), payload}));

  Bytes wire = *enc;
  auto p = ParseUDPMessage(wire);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->SessionID, 0x01020304u);
  EXPECT_EQ(p->PacketID, 0xbeef);
  EXPECT_EQ(p->FragID, 2);
  EXPECT_EQ(p->FragCount, 3);
  EXPECT_EQ(p->Addr, "1.2.3.4:53");
  EXPECT_EQ(p->Data.data(), wire.data() + m.HeaderSize());
  EXPECT_EQ(p->Data.size(), 5u);
  EXPECT_EQ(p->Size(), wire.size());
  // Index 9 is the first address byte, after 8 header bytes and 1 length byte.
  wire[9] = 'X';  // the address is a copy
  EXPECT_EQ(p->Addr, "1.2.3.4:53");

  // A long address takes a two-byte length; the writer sets no limit of its own.
  m.Addr.assign(3000, 'a');
  EXPECT_EQ(m.HeaderSize(), 8u + 2 + 3000);
  auto big = encodeUDPMessage(m);
  ASSERT_TRUE(big);
  // 3000 is 0x0bb8; the two-byte form sets the top bits to 01, giving 0x4b 0xb8.
  EXPECT_EQ((*big)[8], 0x4b);
  EXPECT_EQ((*big)[9], 0xb8);

  Bytes small(m.Size() - 1);
  // writeUDPMessage fails when the buffer is one byte short of Size().
  EXPECT_FALSE(writeUDPMessage(small, m));
}

struct ParseCase {
  const char* name;
  Bytes bytes;
  std::optional<std::string> error;  // nullopt when it parses
  size_t addrLen = 0;
  size_t dataLen = 0;
};

TEST(Hy2UDPMessage, Boundaries) {
  std::string eofText = fromErrorCode(boost::asio::error::eof).message();
  // Cuts inside the header or the length field read as end of file. The address must be 1 to 2048
  // bytes and leave at least one data byte, or one of the length errors follows.
  const ParseCase cases[] = {
      {"empty", {}, eofText},
      {"seven bytes", Bytes(kHead.begin(), kHead.begin() + 7), eofText},
      {"no address length", kHead, eofText},
      {"cut address length", cat({kHead, {0x40}}), eofText},
      {"address length 0", cat({kHead, {0x00}, text("data")}), "protocol error: invalid address length"},
      {"address length 2049", cat({kHead, {0x48, 0x01}, Bytes(2050, 'a')}), "protocol error: invalid address length"},
      {"address length at varint maximum", cat({kHead, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, text("x")}),
       "protocol error: invalid address length"},
      {"address of 2048 fills the datagram", cat({kHead, {0x48, 0x00}, Bytes(2048, 'a')}),
       "protocol error: invalid message length"},
      {"address of 2048 and one data byte", cat({kHead, {0x48, 0x00}, Bytes(2049, 'a')}), std::nullopt, 2048, 1},
      {"address fills the datagram", cat({kHead, {0x03}, text("a:1")}), "protocol error: invalid message length"},
      {"address longer than the datagram", cat({kHead, {0x05}, text("a:1")}), "protocol error: invalid message length"},
      {"one data byte", cat({kHead, {0x03}, text("a:1x")}), std::nullopt, 3, 1},
      {"non-shortest address length", cat({kHead, {0x40, 0x03}, text("a:1xy")}), std::nullopt, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseUDPMessage(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
      bool isProtocol = findKind<ProtocolError>(r.error()) != nullptr;
      // Only the errors whose text starts with protocol error carry the ProtocolError kind;
      // end-of-file errors must not.
      EXPECT_EQ(isProtocol, c.error->rfind("protocol error", 0) == 0);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Addr.size(), c.addrLen);
      EXPECT_EQ(r->Data.size(), c.dataLen);
      // Data runs to the very end of the input.
      EXPECT_EQ(r->Data.data() + r->Data.size(), c.bytes.data() + c.bytes.size());
    }
  }
}

}  // namespace
}  // namespace ovry::hy2
