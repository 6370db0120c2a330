/*
 * Checks that varintPut writes the shortest encoding at each length boundary and that varintParse
 * reads it back with the same value and length. It also checks that longer encodings are accepted
 * and that truncated input is rejected.
 */
#include "base/varint.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovry {
namespace {

TEST(Varint, ShortestFormAtEachBoundary) {
  struct Case {
    uint64_t v;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {1025, {0x44, 0x01}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {maxVarInt4, {0xbf, 0xff, 0xff, 0xff}},
      {maxVarInt4 + 1, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}},
      {maxVarInt8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    uint8_t buf[8];
    // varintPut returns the number of bytes written; buf holds eight, the longest encoding in the
    // table.
    ASSERT_EQ(varintPut(buf, c.v), c.bytes.size()) << c.v;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.bytes.size()), c.bytes);
    auto r = varintParse(c.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, c.v);
    EXPECT_EQ(r->length, c.bytes.size());
  }
  // A length of 0 means the value is too large to encode.
  EXPECT_EQ(varintLen(maxVarInt8 + 1), 0u);
}

TEST(Varint, AcceptsLongFormsAndRejectsCutOnes) {
  std::vector<uint8_t> longZero{0x40, 0x00};
  // A two-byte encoding of zero is accepted even though one byte would do.
  EXPECT_EQ(varintParse(longZero)->value, 0u);
  std::vector<uint8_t> cut{0x80, 0x00, 0x01};
  // These are the first three bytes of a four-byte encoding (compare the 16384 case), so parsing
  // fails instead of reading past the end; empty input fails too.
  EXPECT_FALSE(varintParse(cut));
  EXPECT_FALSE(varintParse({}));
}

}  // namespace
}  // namespace ovry
