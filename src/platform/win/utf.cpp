/*
 * Converts text between UTF-8 and UTF-16 for Windows API calls, and turns Win32 error codes into
 * UTF-8 text. Each converter calls the API twice per piece: once with no output buffer to learn
 * the size, then again to fill the newly grown tail of the output. win32ErrorText gets the system
 * message in UTF-16 and passes it through toUtf8.
 */
#include "platform/win/utf.h"

#include <windows.h>

#include <climits>
#include <cstdio>

namespace ovry::platform {

std::wstring toUtf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The API takes int lengths; longer text is converted in pieces that end on
  // a character boundary.
  std::wstring out;
  while (!utf8.empty()) {
    size_t take = utf8.size();
    if (take > INT_MAX / 2) {
      // The cut is moved back past continuation bytes (10xxxxxx), so the piece ends just before a
      // lead byte. For example, a cut in the middle of a 3-byte sequence moves back one or two
      // bytes.
      take = INT_MAX / 2;
      while (take > 0 && (static_cast<unsigned char>(utf8[take]) & 0xC0) == 0x80) --take;
    }
    const int in = static_cast<int>(take);
    // A piece for which the API reports no output (n <= 0) adds nothing but is still consumed
    // below, so the loop always advances.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    if (n > 0) {
      const size_t at = out.size();
      out.resize(at + static_cast<size_t>(n));
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data() + at, n);
    }
    utf8.remove_prefix(take);
  }
  return out;
}

std::string toUtf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  std::string out;
  while (!utf16.empty()) {
    size_t take = utf16.size();
    if (take > INT_MAX / 4) {
      // One UTF-16 unit yields at most 3 UTF-8 bytes, so a piece of INT_MAX/4 units needs under
      // INT_MAX output bytes and the int count cannot overflow.
      take = INT_MAX / 4;
      // Do not split a surrogate pair.
      if (utf16[take - 1] >= 0xD800 && utf16[take - 1] <= 0xDBFF) --take;
    }
    const int in = static_cast<int>(take);
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
    if (n > 0) {
      const size_t at = out.size();
      out.resize(at + static_cast<size_t>(n));
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data() + at, n, nullptr, nullptr);
    }
    utf16.remove_prefix(take);
  }
  return out;
}

std::string win32ErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its pointer in buf, which is why
  // &buf is cast to the pointer type. n is its length without the terminator.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    std::wstring_view w(buf, n);
    // Trailing line breaks, spaces and periods are trimmed, e.g. "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
      w.remove_suffix(1);
    text = toUtf8(w);
  }
  if (buf) LocalFree(buf);
  // This is reached when there is no message or when trimming left nothing; for example, code 5
  // becomes "error 0x00000005".
  if (text.empty()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "error 0x%08lx", code);
    text = hex;
  }
  return text;
}

}  // namespace ovry::platform
