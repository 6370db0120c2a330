#pragma once
// UTF-8 <-> UTF-16 for text that crosses the Windows API. The program keeps
// all text in UTF-8; every call into a W function converts here, in one place.
// Invalid input never fails: each bad sequence becomes U+FFFD.

#include <string>
#include <string_view>

namespace ovry::platform {

std::wstring toUtf16(std::string_view utf8);
std::string toUtf8(std::wstring_view utf16);

// The system's text for a Win32 error code, in UTF-8, without the trailing
// line break; "error 0x........" when the system has none.
std::string win32ErrorText(unsigned long code);

}  // namespace ovry::platform
