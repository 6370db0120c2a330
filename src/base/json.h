#pragma once
// JSON text as the program writes it: members in insertion order, "<", ">",
// "&", U+2028 and U+2029 escaped so the text is safe inside HTML and script,
// and optionally indented by two blanks per level.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace ovry {

// Appends s as a quoted JSON string (invalid UTF-8 becomes U+FFFD).
void appendJsonString(std::string& out, std::string_view s);
std::string jsonQuote(std::string_view s);

// Compact form: no blanks at all.
std::string jsonWrite(const boost::json::value& v);
// Indented form: each member/element on its own line, two blanks per level,
// no line feed at the end.
std::string jsonWriteIndented(const boost::json::value& v);

}  // namespace ovry
