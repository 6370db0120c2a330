/*
 * Tests Config: its defaults, the exact JSON text encodeConfig writes, how decodeConfig reads and
 * rejects input, Validate, and the file functions LoadConfig and SaveConfig, including how the
 * password is protected. In SetUp the ConfigFileTest fixture points the platform secret keys at a
 * folder under its temporary directory, and TearDown resets the setting. The decode tests are
 * driven by a table: each case either edits a copy of DefaultConfig into the expected record or
 * names a substring of the expected error. A saved password carries the "enc:v1:" prefix,
 * LoadConfig removes the protection, and any failure to open it is an error naming "password".
 */
#include "app/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/files.h"
#include "platform/secret.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ovry::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The file a fresh installation writes: 265 bytes, no line feed at the end.
const std::string kDefaultFile =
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
    "}";

std::string readAll(const std::filesystem::path& p) {
  auto r = platform::readWholeFile(p);
  return r ? *r : std::string("<unreadable>");
}

// Writes the bytes as given in binary mode. No folders are created, so the parent must already
// exist.
void writeRaw(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setSecretKeyDir(tmp_ / "keys"); }
  // An empty path resets the key folder, so no setting is left over for later tests.
  void TearDown() override { platform::setSecretKeyDir({}); }
  ovry::testing::TempDir tmp_;
};

TEST(ConfigTest, DefaultsAndTheirFile) {
  Config d = DefaultConfig();
  EXPECT_EQ(d.ServerAddr, "");
  EXPECT_EQ(d.LocalAddr, "127.0.0.1:1080");
  EXPECT_EQ(d.HTTPLocalAddr, "127.0.0.1:1081");
  EXPECT_EQ(d.Mode, "smart");
  EXPECT_TRUE(d.SystemProxy);
  EXPECT_FALSE(d.Insecure || d.TUNMode || d.AutoStart);
  EXPECT_EQ(d.DashboardAddr, "127.0.0.1:8089");
  // The 265 bytes checked here are the threshold reason a default-only file counts as unconfigured
  // in the migration tests.
  EXPECT_EQ(kDefaultFile.size(), 265u);
  EXPECT_EQ(encodeConfig(d), kDefaultFile);
}

TEST_F(ConfigFileTest, SavedDefaultFileIsByteExact) {
  const auto p = tmp_ / "client-config.json";
  ASSERT_TRUE(SaveConfig(p, DefaultConfig()));
  // The empty default password is written as an empty string, not protected, which keeps the file
  // byte-exact.
  EXPECT_EQ(readAll(p), kDefaultFile);
  EXPECT_EQ(std::filesystem::file_size(p), 265u);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto back = LoadConfig(p);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, DefaultConfig());
}

TEST(ConfigTest, WritesHtmlSafeEscapesAndNoFinalLineFeed) {
  Config c = DefaultConfig();
  c.SNI = "a&b<c>d\u2028e\u2029f";
  c.ServerAddr = "quote\" back\\ tab\t nl\n ctl\x01";
  std::string text = encodeConfig(c);
  EXPECT_THAT(text, HasSubstr(R"("sni": "a\u0026b\u003cc\u003ed\u2028e\u2029f",)"));
  EXPECT_THAT(text, HasSubstr(R"("serverAddr": "quote\" back\\ tab\t nl\n ctl\u0001",)"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
}

// These values are ones an encoder or decoder could easily mangle: non-ASCII and four-byte
// characters, a blank and an empty address, an unknown mode, and an embedded NUL byte.
TEST(ConfigTest, EncodeDecodeRoundTrip) {
  Config c;
  c.ServerAddr = "[2001:db8::1]:443";
  c.Password = "p\"w\\d\u2028 密码 🔑";
  c.SNI = "<&>";
  c.Insecure = true;
  c.LocalAddr = " ";
  c.HTTPLocalAddr = "";
  c.Mode = "no such mode";
  c.SystemProxy = false;
  c.TUNMode = true;
  c.AutoStart = true;
  // The explicit length of 8 keeps the NUL and the text after it, which a C string would cut off.
  c.DashboardAddr = std::string("nul\0byte", 8);
  auto back = decodeConfig(encodeConfig(c));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

// Exactly one of expect and error is set. A non-null error means decoding must fail with that
// substring in its message.
struct DecodeCase {
  const char* name;
  std::string input;
  // The expected record as a change of the defaults, or the expected error.
  void (*expect)(Config&);
  const char* error;
};

std::vector<DecodeCase> decodeCases() {
  // Every member differs from its default, so any member the decoder skips shows up as a mismatch.
  const std::string full =
      R"({"serverAddr":"h:1","password":"pw","sni":"s","insecure":true,"localAddr":"l","httpLocalAddr":"",)"
      R"("mode":"global","systemProxy":false,"tunMode":true,"autoStart":true,"dashboardAddr":"d"})";
  auto fullExpect = [](Config& c) {
    // The values follow Config's member order: server, password, SNI, insecure, local, HTTP local,
    // mode, system proxy, TUN mode, auto start, dashboard.
    c = Config{"h:1", "pw", "s", true, "l", "", "global", false, true, true, "d"};
  };
  // The rules shown: keys match regardless of letter case, and the last duplicate wins even across
  // cases. A null leaves the current value in place. Unknown members of any shape are ignored,
  // even an out-of-range number. A wrong type is an error naming the key in its canonical
  // spelling. A top-level non-object, empty input and blank input each have their own message.
  // Syntax is checked over the whole text before types, so the second-line syntax error is
  // reported instead of the earlier type error.
  return {
      {"all members", full, fullExpect, nullptr},
      {"byte-order mark skipped", "\xEF\xBB\xBF" + full, fullExpect, nullptr},
      {"members in any order",
       R"({"dashboardAddr":"d","autoStart":true,"tunMode":true,"systemProxy":false,"mode":"global",)"
       R"("httpLocalAddr":"","localAddr":"l","insecure":true,"sni":"s","password":"pw","serverAddr":"h:1"})",
       fullExpect, nullptr},
      {"only server and password keep the other defaults", R"({"serverAddr":"h:1","password":"pw"})",
       [](Config& c) { c.ServerAddr = "h:1"; c.Password = "pw"; }, nullptr},
      {"unknown mode kept", R"({"mode":"turbo"})", [](Config& c) { c.Mode = "turbo"; }, nullptr},
      {"empty object", "{}", [](Config&) {}, nullptr},
      {"null keeps the default", R"({"localAddr":null,"systemProxy":null})", [](Config&) {}, nullptr},
      {"top-level null keeps the defaults", " null ", [](Config&) {}, nullptr},
      {"key in other letter case", R"({"SERVERADDR":"x","TunMode":true})",
       [](Config& c) { c.ServerAddr = "x"; c.TUNMode = true; }, nullptr},
      {"last duplicate wins", R"({"mode":"global","mode":"direct"})", [](Config& c) { c.Mode = "direct"; },
       nullptr},
      {"last wins across letter case", R"({"serverAddr":"exact","ServerAddr":"folded"})",
       [](Config& c) { c.ServerAddr = "folded"; }, nullptr},
      {"a later null does not undo an earlier value", R"({"mode":"global","mode":null})",
       [](Config& c) { c.Mode = "global"; }, nullptr},
      {"unknown members of any shape ignored",
       R"({"extra":{"mode":"x","a":[1,{"b":null}],"n":1e400},"list":[true,"s"],"mode":"direct","z":-0.5})",
       [](Config& c) { c.Mode = "direct"; }, nullptr},
      {"escapes decoded", R"({"sni":"a\u0026b\n\ud83d\udd11"})",
       [](Config& c) { c.SNI = "a&b\n\xF0\x9F\x94\x91"; }, nullptr},
      {"blanks around", " \r\n\t{ \"sni\" : \"x\" }\r\n ", [](Config& c) { c.SNI = "x"; }, nullptr},

      {"text where a boolean belongs", R"({"insecure":"yes"})", nullptr, "\"insecure\""},
      {"number where text belongs", R"({"serverAddr":1})", nullptr, "\"serverAddr\""},
      {"boolean where text belongs (folded key)", R"({"PASSWORD":true})", nullptr, "\"password\""},
      {"object where a boolean belongs", R"({"tunMode":{}})", nullptr, "\"tunMode\""},
      {"array where text belongs", R"({"mode":["smart"]})", nullptr, "\"mode\""},
      {"array at the top", "[]", nullptr, "JSON object"},
      {"text at the top", "\"x\"", nullptr, "JSON object"},
      {"empty file", "", nullptr, "empty"},
      {"only a byte-order mark", "\xEF\xBB\xBF", nullptr, "empty"},
      {"only blanks", " \n ", nullptr, "blanks"},
      {"cut short", R"({"mode":"smart")", nullptr, "unexpected end"},
      {"missing value", R"({"mode":})", nullptr, "line 1"},
      {"trailing comma", R"({"mode":"smart",})", nullptr, "invalid JSON"},
      {"comment", "{/* c */}", nullptr, "invalid JSON"},
      {"second value after the object", "{} {}", nullptr, "invalid JSON"},
      {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}", nullptr, "invalid JSON"},
      {"invalid UTF-8 in a text", "{\"sni\":\"\xC3\x28\"}", nullptr, "invalid JSON"},
      {"syntax error reported before a type error", "{\"insecure\":\"yes\",\n\"mode\":}", nullptr, "line 2"},
  };
}

// A failing case is asserted to fail and its message checked. A passing case starts from
// DefaultConfig, applies the edit and compares the whole record.
TEST(ConfigTest, DecodeCases) {
  for (const auto& tc : decodeCases()) {
    SCOPED_TRACE(tc.name);
    auto got = decodeConfig(tc.input);
    if (tc.error) {
      ASSERT_FALSE(got) << "decoded without error";
      EXPECT_THAT(got.error().message(), HasSubstr(tc.error));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      Config want = DefaultConfig();
      tc.expect(want);
      EXPECT_EQ(*got, want);
    }
  }
}

// The messages come in a fixed order: server, password, then local address. Only emptiness is
// checked, so a single space counts as present, and a malformed local address or an unknown mode
// is not reported.
TEST(ConfigTest, ValidateListsMissingSettingsInOrder) {
  const std::string server = "缺少 server 地址（例如 hy2.example.com:36712）";
  const std::string password = "缺少 password";
  const std::string local = "缺少 local SOCKS5 监听地址";
  Config c = DefaultConfig();
  EXPECT_THAT(c.Validate(), ElementsAre(server, password));
  c.LocalAddr = "";
  EXPECT_THAT(c.Validate(), ElementsAre(server, password, local));
  c.ServerAddr = " ";
  c.Password = "x";
  EXPECT_THAT(c.Validate(), ElementsAre(local));
  c.LocalAddr = "not an address";
  c.Mode = "bogus";
  EXPECT_TRUE(c.Validate().empty());
}

// A missing file, even in a missing folder, is not an error and yields the defaults.
TEST_F(ConfigFileTest, MissingFileGivesDefaults) {
  for (const auto& p : {tmp_ / "client-config.json", tmp_ / "no-folder" / "client-config.json"}) {
    auto c = LoadConfig(p);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*c, DefaultConfig());
  }
}

TEST_F(ConfigFileTest, BadFilesFailAndStayUntouched) {
  // The contents are empty, cut short, a type error, an array, and a prefixed password whose body
  // cannot be opened. Each must fail and leave the file's bytes unchanged.
  const std::vector<std::string> contents = {"", "{", R"({"insecure":"yes"})", "[1,2]", "{\"password\":\"enc:v1:!!\"}"};
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    const auto p = tmp_ / "client-config.json";
    writeRaw(p, content);
    auto c = LoadConfig(p);
    EXPECT_FALSE(c);
    EXPECT_EQ(readAll(p), content);
  }
  // Pointing LoadConfig at a folder fails instead of reading defaults.
  auto dir = LoadConfig(tmp_.path());
  EXPECT_FALSE(dir) << "a folder is not a configuration";
}

TEST_F(ConfigFileTest, SaveOverwritesInPlaceAndNeedsTheFolder) {
  const auto p = tmp_ / "client-config.json";
  writeRaw(p, std::string(4000, ' '));
  // The 4000-byte file shrinks to the 265 default bytes, so saving truncates rather than
  // overwriting only a part.
  ASSERT_TRUE(SaveConfig(p, DefaultConfig()));
  EXPECT_EQ(readAll(p), kDefaultFile);

  auto r = SaveConfig(tmp_ / "missing" / "client-config.json", DefaultConfig());
  // Saving needs an existing folder and does not create one.
  EXPECT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "missing"));
}

TEST_F(ConfigFileTest, PasswordIsStoredProtectedAndLoadsBack) {
  const auto p = tmp_ / "client-config.json";
  // The third password already starts with the prefix. It is still protected on save and comes
  // back unchanged, so the prefix in a plain value is not taken as proof of protection.
  for (std::string pw : {"s3cret-Pa55", "!", "enc:v1:looks-protected-but-is-plain", "密码 & <tags>"}) {
    SCOPED_TRACE(pw);
    Config c = DefaultConfig();
    c.ServerAddr = "hy2.example.com:36712";
    c.Password = pw;
    ASSERT_TRUE(SaveConfig(p, c));
    const std::string text = readAll(p);
    EXPECT_THAT(text, Not(HasSubstr(pw)));
    EXPECT_THAT(text, HasSubstr("\"password\": \"enc:v1:"));
    // decodeConfig alone leaves the password protected. Only LoadConfig opens it.
    auto raw = decodeConfig(text);
    ASSERT_TRUE(raw);
    EXPECT_THAT(raw->Password, StartsWith(kProtectedPasswordPrefix));
    auto back = LoadConfig(p);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
  }
}

// A password without the prefix is read as plain text, and the next save protects it.
TEST_F(ConfigFileTest, PlainPasswordFromOlderFileIsReadThenProtectedOnSave) {
  const auto p = tmp_ / "client-config.json";
  writeRaw(p, R"({"serverAddr":"h:1","password":"legacy-plain"})");
  auto c = LoadConfig(p);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Password, "legacy-plain");
  ASSERT_TRUE(SaveConfig(p, *c));
  EXPECT_THAT(readAll(p), Not(HasSubstr("legacy-plain")));
  auto again = LoadConfig(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Password, "legacy-plain");
}

TEST_F(ConfigFileTest, PasswordThatCannotBeOpenedIsAnErrorNamingIt) {
  const auto p = tmp_ / "client-config.json";
  Config c = DefaultConfig();
  c.Password = "pw-pw-pw-pw";
  ASSERT_TRUE(SaveConfig(p, c));
  const std::string good = readAll(p);
  // Offset of the first character after the seven-character prefix.
  const auto at = good.find("enc:v1:") + 7;

  std::vector<std::pair<const char*, std::string>> cases;
  std::string flipped = good;
  // An 'A' becomes 'B' and any other character becomes 'A', so the byte always changes.
  flipped[at + 20] = flipped[at + 20] == 'A' ? 'B' : 'A';
  cases.emplace_back("one character changed", flipped);
  cases.emplace_back("not base64", std::string(good).replace(at, 4, "@@@@"));
  cases.emplace_back("cut short", std::string(good).erase(at + 8, 4));
  // The distance to the closing quote is the length of the protected body, so the whole body is
  // removed.
  cases.emplace_back("nothing after the prefix", std::string(good).replace(at, good.find('"', at) - at, ""));
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    writeRaw(p, text);
    auto r = LoadConfig(p);
    ASSERT_FALSE(r) << "loaded a damaged password as " << r->Password;
    EXPECT_THAT(r.error().message(), HasSubstr("\"password\""));
  }

#ifndef _WIN32
  // Another user's key: the same file does not open.
  writeRaw(p, good);
  // The fixture's TearDown resets this folder too.
  platform::setSecretKeyDir(tmp_ / "other-user");
  auto other = LoadConfig(p);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(), HasSubstr("\"password\""));
#endif
}

TEST_F(ConfigFileTest, FailedProtectionWritesNothing) {
#ifndef _WIN32
  // A key path that cannot be created: the password must not be written plain.
  writeRaw(tmp_ / "blocker", "x");
  // The key folder would have to sit under a regular file, so it cannot be created.
  platform::setSecretKeyDir(tmp_ / "blocker" / "keys");
  const auto p = tmp_ / "client-config.json";
  writeRaw(p, "previous");
  Config c = DefaultConfig();
  c.Password = "must-not-leak";
  auto r = SaveConfig(p, c);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("\"password\""));
  // The earlier content is intact, so the failure happens before anything is written.
  EXPECT_EQ(readAll(p), "previous");
#else
  GTEST_SKIP() << "DPAPI has no key file to block";
#endif
}

}  // namespace
}  // namespace ovry::app
