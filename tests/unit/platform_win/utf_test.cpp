#include "platform/win/utf.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace ovry::platform {
namespace {

struct RoundTrip {
  const char* name;
  std::string utf8;
  std::wstring utf16;
};

TEST(Utf, ConvertsBothWays) {
  const RoundTrip cases[] = {
      {"empty", "", L""},
      {"ascii", "127.0.0.1:1080", L"127.0.0.1:1080"},
      {"chinese caption", "\xe4\xba\x91\xe9\x9a\xbc\xe5\xae\xa2\xe6\x88\xb7\xe7\xab\xaf", L"\u4e91\u96bc\u5ba2\u6237\u7aef"},
      {"bullets", "\xe2\x80\xa2\xe2\x80\xa2", L"\u2022\u2022"},
      {"outside the BMP (surrogate pair)", "\xf0\x9f\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
      {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toUtf16(c.utf8), c.utf16);
    EXPECT_EQ(toUtf8(c.utf16), c.utf8);
  }
}

TEST(Utf, InvalidInputBecomesReplacementCharacter) {
  // A lone continuation byte and a truncated sequence: never dropped silently,
  // never a failure.
  EXPECT_EQ(toUtf16("a\x80z"), L"a\uFFFDz");
  EXPECT_EQ(toUtf16("x\xe4\xba"), L"x\uFFFD");
  // A lone high surrogate.
  EXPECT_EQ(toUtf8(std::wstring{L'a', wchar_t(0xD800), L'b'}), "a\xef\xbf\xbd" "b");
}

TEST(Utf, PathsWithChineseNamesReachTheFileSystem) {
  // The text the program holds in UTF-8 names the same file through the W API.
  wchar_t tmp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
  const std::string name = toUtf8(tmp) + "ovry-\xe9\x85\x8d\xe7\xbd\xae-test.txt";
  HANDLE h = CreateFileW(toUtf16(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(toUtf16(name).c_str(), &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FindClose(f);
  EXPECT_EQ(toUtf8(fd.cFileName), "ovry-\xe9\x85\x8d\xe7\xbd\xae-test.txt");
  DeleteFileW(toUtf16(name).c_str());
}

TEST(Utf, ErrorTextIsReadable) {
  // The system's own wording (it differs between Windows and Wine), without
  // the trailing line break or period, so it can be wrapped.
  for (unsigned long code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED}) {
    const std::string t = win32ErrorText(code);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.find("error 0x"), std::string::npos) << t;
    EXPECT_NE(t.back(), '\n');
    EXPECT_NE(t.back(), '.');
  }
  EXPECT_EQ(win32ErrorText(0x2badbeefUL), "error 0x2badbeef");
}

}  // namespace
}  // namespace ovry::platform
