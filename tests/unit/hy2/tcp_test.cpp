/*
 * Checks the hy2 TCP request writer and response reader against byte layouts written out by hand.
 * A request is two fixed bytes, a varint address length, the address, a two-byte padding length
 * and padding drawn from paddingAlphabet. WriteTCPRequest sends the request through a
 * MemoryStream, and buildTCPRequest returns it as bytes. One table of response cases runs through
 * ReadTCPResponse over a stream in several chunkings and through parseTCPResponse over a buffer.
 * Both must consume exactly the response and none of the payload after it.
 */
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "hy2/errors.h"
#include "hy2/protocol_io.h"
#include "memory_stream.h"

namespace ovry::hy2 {
namespace {

using testing::MemoryStream;
using testing::runOn;
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes filler(size_t n) { return Bytes(n, 'x'); }

constexpr size_t kChunkSizes[] = {1, 2, 3, 7, 4096, std::numeric_limits<size_t>::max()};

// --- TCP request ---------------------------------------------------------

struct RequestLayout {
  size_t addrLen;
  Bytes lenVarint;
};

TEST(Hy2TCPRequest, LayoutAndOneWrite) {
  // Each address length sits at an edge of the length field: 63 is the last one-byte value, 64 and
  // 16383 bound the two-byte form (top bits 01), and 16384 needs four bytes (top bits 10).
  const RequestLayout cases[] = {
      {0, {0x00}},          {15, {0x0f}},           {63, {0x3f}},
      {64, {0x40, 0x40}},   {16383, {0x7f, 0xff}},  {16384, {0x80, 0x00, 0x40, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addrLen);
    std::string address(c.addrLen, 'h');
    // Addresses of four or more bytes end in a port so they read as host:port; shorter ones, down
    // to the empty one, are written as they are.
    if (c.addrLen >= 4) address.replace(c.addrLen - 4, 4, ":443");
    boost::asio::io_context io;
    MemoryStream s(io.get_executor(), {});
    auto r = runOn(io, WriteTCPRequest(s, address));
    ASSERT_TRUE(r) << r.error().message();
    // The whole request, padding included, must leave in a single write on the stream.
    EXPECT_EQ(s.writeCalls(), 1u);

    const Bytes& w = s.written();
    size_t off = 0;
    // Checked before indexing so the reads of the fixed bytes, the address and both padding-length
    // bytes stay inside the buffer.
    ASSERT_GE(w.size(), 2 + c.lenVarint.size() + c.addrLen + 2);
    EXPECT_EQ(w[0], 0x44);
    EXPECT_EQ(w[1], 0x01);
    off = 2;
    EXPECT_EQ(Bytes(w.begin() + off, w.begin() + off + c.lenVarint.size()), c.lenVarint);
    off += c.lenVarint.size();
    EXPECT_EQ(std::string(w.begin() + off, w.begin() + off + c.addrLen), address);
    off += c.addrLen;
    // 64..511 always takes the two-byte form.
    ASSERT_EQ(w[off] & 0xc0, 0x40);
    // The low six bits of the first byte, shifted up by eight, plus the second byte; e.g. 0x41
    // 0x2c gives 0x12c = 300.
    size_t padLen = (size_t{w[off] & 0x3fu} << 8) | w[off + 1];
    off += 2;
    EXPECT_GE(padLen, 64u);
    EXPECT_LE(padLen, 511u);
    ASSERT_EQ(w.size(), off + padLen);
    std::string pad(w.begin() + off, w.end());
    EXPECT_EQ(pad.find_first_not_of(paddingAlphabet), std::string::npos);
  }
}

TEST(Hy2TCPRequest, FifteenByteAddressStartsWith0x44_0x01_0x0F) {
  // Same layout with no stream: the 15-byte address takes the one-byte length 0x0f at index 2 and
  // fills indexes 3 to 17, so the padding length sits at 18 and 19.
  auto r = buildTCPRequest("example.com:443");
  ASSERT_TRUE(r);
  const Bytes& b = *r;
  ASSERT_GT(b.size(), 20u);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b[2], 0x0f);
  size_t padLen = (size_t{b[18] & 0x3fu} << 8) | b[19];
  EXPECT_EQ(b.size(), 2 + 1 + 15 + 2 + padLen);
}

TEST(Hy2TCPRequest, WriteErrorPassesThrough) {
  boost::asio::io_context io;
  MemoryStream s(io.get_executor(), {});
  s.failWrites(boost::asio::error::connection_reset);
  auto r = runOn(io, WriteTCPRequest(s, "example.com:443"));
  ASSERT_FALSE(r);
  // The stream's error passes through unchanged: its code is found in the error, the text is what
  // fromErrorCode gives, and it is not marked a protocol error.
  EXPECT_EQ(findErrorCode(r.error()), boost::asio::error::connection_reset);
  EXPECT_EQ(r.error().message(), fromErrorCode(boost::asio::error::connection_reset).message());
  EXPECT_EQ(findKind<ProtocolError>(r.error()), nullptr);
}

// --- TCP response --------------------------------------------------------

struct ResponseCase {
  const char* name;
  Bytes bytes;  // the response only; a payload is appended in the test
  bool ok;
  std::string message;
  const char* error;  // null when it must succeed
  size_t consumed;    // bytes the reader may take
};

// Status byte (0 succeeds, any other value refuses), message length, message, padding length,
// padding. A message over 2048 or padding over 4096 fails in any varint form, and the reader stops
// right after the bad length, so the eight-byte maximum consumes 1 + 8 = 9. Non-shortest lengths
// such as 0x40 0x00 for zero are accepted.
std::vector<ResponseCase> responseCases() {
  return {
      {"success", {0x00, 0x00, 0x00}, true, "", nullptr, 3},
      {"refusal", cat({{0x01, 0x05}, text("hello"), {0x00}}), false, "hello", nullptr, 8},
      {"any non-zero status refuses", {0xff, 0x00, 0x00}, false, "", nullptr, 3},
      {"message and padding", cat({{0x01, 0x03}, text("abc"), {0x02}, text("zz")}), false, "abc", nullptr, 8},
      {"message of 2048", cat({{0x00, 0x48, 0x00}, filler(2048), {0x00}}), true, std::string(2048, 'x'), nullptr,
       3 + 2048 + 1},
      {"message of 2049", cat({{0x00, 0x48, 0x01}, filler(2049), {0x00}}), false, "",
       "protocol error: invalid message length", 3},
      {"message length at the varint maximum",
       cat({{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, filler(16)}), false, "",
       "protocol error: invalid message length", 9},
      {"padding of 4096", cat({{0x00, 0x00, 0x50, 0x00}, filler(4096)}), true, "", nullptr, 4 + 4096},
      {"padding of 4097", cat({{0x00, 0x00, 0x50, 0x01}, filler(4097)}), false, "",
       "protocol error: invalid padding length", 4},
      {"padding length in eight bytes beyond the limit",
       cat({{0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01}, filler(16)}), false, "",
       "protocol error: invalid padding length", 10},
      {"zero as 0x40 0x00", {0x00, 0x40, 0x00, 0x40, 0x00}, true, "", nullptr, 5},
      {"lengths in four and eight bytes",
       cat({{0x01, 0xc0, 0, 0, 0, 0, 0, 0, 0x05}, text("hello"), {0x80, 0, 0, 0x02}, text("zz")}), false, "hello",
       nullptr, 9 + 5 + 4 + 2},
  };
}

// A failing case must match the error text exactly and carry the ProtocolError kind; a succeeding
// case compares only status and message.
void checkResponse(const ResponseCase& c, const Result<TCPResponse>& r) {
  if (c.error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_NE(findKind<ProtocolError>(r.error()), nullptr);
  } else {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ok, c.ok);
    EXPECT_EQ(r->message, c.message);
  }
}

TEST(Hy2TCPResponse, CasesOverAStreamInEveryChunking) {
  const Bytes payload = text("PAYLOAD");
  for (const auto& c : responseCases()) {
    for (size_t chunk : kChunkSizes) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      boost::asio::io_context io;
      MemoryStream s(io.get_executor(), cat({c.bytes, payload}), chunk);
      checkResponse(c, runOn(io, ReadTCPResponse(s)));
      // Nothing past the response (or past a bad length) was read.
      EXPECT_EQ(s.consumed(), c.consumed);
    }
  }
}

TEST(Hy2TCPResponse, CasesOverABuffer) {
  for (const auto& c : responseCases()) {
    SCOPED_TRACE(c.name);
    size_t consumed = 0;
    Bytes in = cat({c.bytes, text("PAYLOAD")});
    // The buffer form reports through the out-pointer how many bytes it used, and that count must
    // equal the stream's count for the same case.
    checkResponse(c, parseTCPResponse(in, &consumed));
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(Hy2TCPResponse, AShortStreamGivesTheStreamsOwnError) {
  // 11 bytes: refusal, message length 5 in the non-shortest two-byte form, hello, padding length
  // 2, zz; every cut from 0 to 10 stops inside one of these fields.
  const Bytes full = cat({{0x01, 0x40, 0x05}, text("hello"), {0x02}, text("zz")});
  struct End {
    boost::system::error_code code;
  } ends[] = {{boost::asio::error::eof}, {boost::asio::error::connection_reset}, {boost::asio::error::operation_aborted}};
  for (const End& e : ends) {
    for (size_t cut = 0; cut < full.size(); ++cut) {
      for (size_t chunk : {size_t{1}, size_t{3}, std::numeric_limits<size_t>::max()}) {
        SCOPED_TRACE(e.code.message() + " / cut " + std::to_string(cut) + " / chunk " + std::to_string(chunk));
        boost::asio::io_context io;
        // The stream holds only the first cut bytes and then fails with e.code, which must come
        // back unchanged rather than as a protocol error.
        MemoryStream s(io.get_executor(), Bytes(full.begin(), full.begin() + cut), chunk, e.code);
        auto r = runOn(io, ReadTCPResponse(s));
        ASSERT_FALSE(r);
        EXPECT_EQ(findErrorCode(r.error()), e.code);
        EXPECT_EQ(r.error().message(), fromErrorCode(e.code).message());
        EXPECT_EQ(findKind<ProtocolError>(r.error()), nullptr);
      }
    }
    // The buffer form reports a cut as end of file.
    for (size_t cut = 0; cut < full.size(); ++cut) {
      auto r = parseTCPResponse(std::span(full).first(cut));
      ASSERT_FALSE(r);
      EXPECT_EQ(findErrorCode(r.error()), boost::asio::error::eof);
    }
  }
  // The whole response reads fine (the table above is really cut short).
  auto r = parseTCPResponse(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "hello");
}

}  // namespace
}  // namespace ovry::hy2
