// The configuration file written on Windows: the same bytes as on Linux
// except the sealed password, which is a DPAPI value for this user.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/config.h"
#include "platform/secret.h"

namespace ovry::app {
namespace {

// Binary mode, so any CR the writer put in reaches the checks unchanged.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes standard base64 six bits at a time and emits a byte whenever eight or more bits are
// held; it stops at the first = and returns empty on any other foreign character. Example: QQ==
// gives Q=16, then 16<<6|16 = 1040 with 12 bits, emitting (1040>>4)&0xFF = 65, A.
std::string decodeBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const int v = val(c);
    if (v < 0) return {};
    // acc may wrap past its width; only its low bits are read, and the mask keeps one byte.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The layout both systems write, member by member; only the password's
// stored form differs between them.
std::string expectedFile(const std::string& storedPassword) {
  return "{\n"
         "  \"serverAddr\": \"hy.example.net:36712\",\n"
         "  \"password\": \"" + storedPassword + "\",\n"
         "  \"sni\": \"a\\u0026b\",\n"
         "  \"insecure\": true,\n"
         "  \"localAddr\": \"127.0.0.1:1080\",\n"
         "  \"httpLocalAddr\": \"\",\n"
         "  \"mode\": \"global\",\n"
         "  \"systemProxy\": false,\n"
         "  \"tunMode\": true,\n"
         "  \"autoStart\": true,\n"
         "  \"dashboardAddr\": \"127.0.0.1:8089\"\n"
         "}";
}

class ConfigFileWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named by the run's random seed and the test name so that tests and runs do not
    // share files.
    dir_ = std::filesystem::temp_directory_path() /
           ("ovry-cfg-win-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing in teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFileWinTest, PasswordIsSealedWithDpapiAndTheRestMatchesTheCommonLayout) {
  // Fields left unset keep their DefaultConfig values, which expectedFile spells out for localAddr
  // and dashboardAddr.
  Config cfg = DefaultConfig();
  cfg.ServerAddr = "hy.example.net:36712";
  cfg.Password = "s3cret-\xe5\xaf\x86\xe7\xa0\x81";  // with Chinese text
  cfg.SNI = "a&b";
  cfg.Insecure = true;
  cfg.HTTPLocalAddr = "";
  cfg.Mode = "global";
  cfg.SystemProxy = false;
  cfg.TUNMode = true;
  cfg.AutoStart = true;
  const auto path = dir_ / "client-config.json";
  ASSERT_TRUE(SaveConfig(path, cfg).ok());

  const std::string file = readAll(path);
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << "password in the clear";
  EXPECT_EQ(file.find('\r'), std::string::npos) << "text-mode line ends on Windows";

  // Cut the stored password out and check everything around it byte for byte.
  const std::string key = "\"password\": \"";
  const size_t start = file.find(key);
  ASSERT_NE(start, std::string::npos);
  const size_t valueStart = start + key.size();
  // The value is taken up to the next quote, which relies on the stored form holding none.
  const size_t valueEnd = file.find('"', valueStart);
  ASSERT_NE(valueEnd, std::string::npos);
  const std::string stored = file.substr(valueStart, valueEnd - valueStart);
  EXPECT_EQ(file, expectedFile(stored));

  // The stored form is the common prefix and base64 of a DPAPI blob (version
  // 1 in its first four bytes) that opens for this user.
  ASSERT_EQ(stored.rfind(kProtectedPasswordPrefix, 0), 0u) << stored;
  // The prefix is stripped before decoding, and the decoded bytes go to unprotectSecret as they
  // are.
  const std::string blob = decodeBase64(std::string_view(stored).substr(kProtectedPasswordPrefix.size()));
  ASSERT_GT(blob.size(), 20u);
  EXPECT_EQ(blob.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
  auto opened = platform::unprotectSecret(blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, cfg.Password);

  // Loading must restore the password as well: the whole Config compares equal.
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, cfg);
}

TEST_F(ConfigFileWinTest, EmptyPasswordGivesTheSameDefaultFileAsLinux) {
  const auto path = dir_ / "client-config.json";
  // An empty password is stored as an empty string, with no prefix.
  ASSERT_TRUE(SaveConfig(path, DefaultConfig()).ok());
  const std::string file = readAll(path);
  EXPECT_EQ(file,
            "{\n"
            "  \"serverAddr\": \"\",\n"
            "  \"password\": \"\",\n"
            "  \"sni\": \"\",\n"
            "  \"insecure\": false,\n"
            "  \"localAddr\": \"127.0.0.1:1080\",\n"
            "  \"httpLocalAddr\": \"127.0.0.1:1081\",\n"
            "  \"mode\": \"smart\",\n"
            "  \"systemProxy\": true,\n"
            "  \"tunMode\": false,\n"
            "  \"autoStart\": false,\n"
            "  \"dashboardAddr\": \"127.0.0.1:8089\"\n"
            "}");
  EXPECT_EQ(file.size(), 265u);
}

}  // namespace
}  // namespace ovry::app
