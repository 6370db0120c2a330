/*
 * Checks that protectSecret yields a value in which the plain password cannot be found, and that
 * unprotectSecret turns it back into the same bytes for non-ASCII, embedded-NUL, 4096-byte and
 * empty input. A further test requires unprotectSecret to reject empty, unprotected, truncated and
 * byte-flipped values with a message beginning "unprotect secret: ".
 */
#include "platform/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace ovry::platform {
namespace {

TEST(SecretWin, ProtectedValueHidesThePasswordAndOpensAgain) {
  const std::string cases[] = {
      "hunter2",
      "\xe5\xaf\x86\xe7\xa0\x81 with blanks & <tags>",
      std::string("nul\0inside", 10),
      std::string(4096, 'x'),
  };
  for (const auto& plain : cases) {
    // Only the first 16 bytes label a failure, so the 4096-byte case does not flood the log.
    SCOPED_TRACE(plain.substr(0, 16));
    auto blob = protectSecret(plain);
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(blob->find(plain), std::string::npos) << "password readable inside the protected value";
    auto back = unprotectSecret(*blob);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(SecretWin, EmptyPasswordRoundTrips) {
  auto blob = protectSecret("");
  ASSERT_TRUE(blob) << blob.error().message();
  auto back = unprotectSecret(*blob);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "");
}

TEST(SecretWin, ForeignOrDamagedValueIsAClearError) {
  auto blob = protectSecret("hunter2");
  ASSERT_TRUE(blob);
  std::string flippedTail = *blob;
  // XOR with a nonzero mask always changes the byte, so the copy is sure to differ from what
  // protectSecret produced.
  flippedTail[flippedTail.size() - 5] ^= 0x5a;  // inside the signature
  std::string flippedBody = *blob;
  flippedBody[flippedBody.size() - 30] ^= 0x5a;  // inside the encrypted data
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"not a protected value", "hunter2"},
      {"truncated", blob->substr(0, blob->size() / 2)},
      {"damaged signature", flippedTail},
      {"damaged data", flippedBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unprotectSecret(c.value);
    ASSERT_FALSE(r) << "opened as '" << *r << "'";
    // rfind from position 0 can only match at the very start, so this checks the prefix and
    // ignores the text after it.
    EXPECT_EQ(r.error().message().rfind("unprotect secret: ", 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace ovry::platform
