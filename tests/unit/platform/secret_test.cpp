#include "platform/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>

#include <cstdlib>
#endif

namespace ovry::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override { setSecretKeyDir(tmp_ / "keys"); }
  void TearDown() override { setSecretKeyDir({}); }
  ovry::testing::TempDir tmp_;
};

TEST_F(SecretTest, RoundTripsAnyBytes) {
  const std::vector<std::string> values = {
      "",
      "p",
      "correct horse battery staple",
      "пароль 密码 🔑",
      std::string("nul\0inside\xff\xfe", 13),
      std::string(5000, 'x'),
  };
  for (const auto& plain : values) {
    SCOPED_TRACE(plain.size());
    auto sealed = protectSecret(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    if (plain.size() >= 4) {
      EXPECT_THAT(*sealed, Not(HasSubstr(plain)));
    }
    auto opened = unprotectSecret(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(SecretTest, SameValueSealsDifferentlyEachTime) {
  auto a = protectSecret("same");
  auto b = protectSecret("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(SecretTest, DamagedValuesAreRefused) {
  auto sealed = protectSecret("hunter2-hunter2");
  ASSERT_TRUE(sealed) << sealed.error().message();
  const std::string good = *sealed;
  std::vector<std::pair<std::string, std::string>> cases;
  // One flipped bit at the start, in the middle and in the last byte (the
  // tag) of the value. Wine's DPAPI leaves some header bytes in the middle
  // of its blob unchecked, so there only the ends are tried.
#ifndef _WIN32
  const std::vector<size_t> flips = {0, 1, good.size() / 2, good.size() - 1};
#else
  const std::vector<size_t> flips = {0, good.size() - 1};
#endif
  for (size_t at : flips) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    cases.emplace_back("bit flipped at " + std::to_string(at), bad);
  }
  cases.emplace_back("truncated", good.substr(0, good.size() - 1));
#ifndef _WIN32
  // DPAPI reads its blob by its own lengths and may ignore what follows.
  cases.emplace_back("extended", good + "x");
#endif
  cases.emplace_back("empty", "");
  cases.emplace_back("a few bytes", "abc");
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    auto r = unprotectSecret(bad);
    ASSERT_FALSE(r) << "opened a damaged value";
    EXPECT_THAT(r.error().message(), HasSubstr("unprotect secret"));
  }
}

TEST_F(SecretTest, ConcurrentFirstUseAgreesOnOneKey) {
  // Several threads race to create the key; every sealed value must open.
  std::vector<std::string> sealed(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = protectSecret("value " + std::to_string(i));
      if (r) sealed[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < sealed.size(); ++i) {
    ASSERT_FALSE(sealed[i].empty()) << i;
    auto opened = unprotectSecret(sealed[i]);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, "value " + std::to_string(i));
  }
}

#ifndef _WIN32
// The key file is what makes a value personal: these concern the Linux store.

TEST_F(SecretTest, KeyFileIsPrivateAndCreatedOnFirstUse) {
  const auto dir = tmp_ / "nested" / "keys";
  setSecretKeyDir(dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
  ASSERT_TRUE(protectSecret("x"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary files left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SecretTest, ValueFromAnotherKeyIsRefusedClearly) {
  auto sealed = protectSecret("mine");
  ASSERT_TRUE(sealed);
  // Another user or machine: another key.
  setSecretKeyDir(tmp_ / "other-user");
  ASSERT_TRUE(protectSecret("theirs"));
  auto r = unprotectSecret(*sealed);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("another key"));
}

TEST_F(SecretTest, MissingOrDamagedKeyFileIsAnError) {
  auto sealed = protectSecret("mine");
  ASSERT_TRUE(sealed);
  const auto key = tmp_ / "keys" / "secret.key";

  // Unsealing never makes a new key: it could not open the value anyway.
  setSecretKeyDir(tmp_ / "empty");
  auto missing = unprotectSecret(*sealed);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no secret key"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "empty" / "secret.key"));

  setSecretKeyDir(tmp_ / "keys");
  std::filesystem::resize_file(key, 31);
  auto damaged = unprotectSecret(*sealed);
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().message(), HasSubstr("damaged"));
  EXPECT_FALSE(protectSecret("new")) << "a damaged key must not be replaced silently";
}

TEST_F(SecretTest, DefaultFolderFollowsXdgConfigHome) {
  setSecretKeyDir({});
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str(), 1);
  auto sealed = protectSecret("x");
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp_ / "xdg" / "ovry-client-gui" / "secret.key"));
}
#endif

}  // namespace
}  // namespace ovry::platform
