/*
 * Checks the JSON helpers: jsonQuote escaping, member order and layout in compact and indented
 * output, and how doubles are printed.
 */
#include "base/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace ovry {
namespace {

TEST(Json, EscapesHtmlSensitiveAndControlCharacters) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a&b", R"("a\u0026b")"},
      {"<script>", R"("\u003cscript\u003e")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\b", R"("\n\r\t\u0008")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},
      {"\xff", R"("\ufffd")"},
      {std::string("\0", 1), R"("\u0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out);
}

TEST(Json, IndentedFormKeepsMemberOrder) {
  boost::json::object o;
  o["zeta"] = 1;
  o["alpha"] = true;
  o["list"] = boost::json::array{1, "x"};
  o["empty"] = boost::json::object{};
  o["none"] = boost::json::array{};
  // Members keep insertion order, not key order. The indent is two spaces per level, and empty
  // containers stay on one line as {} and [].
  EXPECT_EQ(jsonWriteIndented(o),
            "{\n  \"zeta\": 1,\n  \"alpha\": true,\n  \"list\": [\n    1,\n    \"x\"\n  ],\n"
            "  \"empty\": {},\n  \"none\": []\n}");
  EXPECT_EQ(jsonWrite(o), R"({"zeta":1,"alpha":true,"list":[1,"x"],"empty":{},"none":[]})");
}

TEST(Json, NumbersLikeGoEncoder) {
  struct Case {
    double d;
    const char* out;
  } cases[] = {{0.0, "0"}, {1.5, "1.5"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
               {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-2.25, "-2.25"}, {123456789.125, "123456789.125"}};
  // Whole numbers below 1e21 print in full with no exponent, while 1e21 and 1e-7 switch to an
  // exponent with no zero padding. 0.000001 still prints plainly.
  for (const auto& c : cases) EXPECT_EQ(jsonWrite(boost::json::value(c.d)), c.out) << c.d;
}

}  // namespace
}  // namespace ovry
