/*
 * Checks the platform file helpers. readWholeFile tells a missing file or folder (isNotFound, with
 * the path in the message) apart from other failures such as reading a folder. writePrivateFile
 * truncates and writes bytes exactly, and fails without creating a missing parent. On POSIX,
 * createPrivateDirs and writePrivateFile create owner-only entries and keep the mode of an
 * existing file.
 */
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ovry::platform {
namespace {

using ::testing::HasSubstr;

TEST(FilesTest, ReadTellsMissingFromOtherFailures) {
  ovry::testing::TempDir tmp;
  auto missing = readWholeFile(tmp / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_THAT(missing.error().message(), HasSubstr("nope.json"));

  auto missingFolder = readWholeFile(tmp / "no-folder" / "x.json");
  ASSERT_FALSE(missingFolder);
  EXPECT_TRUE(isNotFound(missingFolder.error()));

  auto folder = readWholeFile(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(isNotFound(folder.error()));
}

TEST(FilesTest, WriteCreatesOrTruncatesInPlace) {
  ovry::testing::TempDir tmp;
  const auto p = tmp / "f.txt";
  ASSERT_TRUE(writePrivateFile(p, "a longer first content"));
  // Shorter content with an embedded NUL: reading back exactly these 6 bytes shows the old tail
  // was truncated.
  ASSERT_TRUE(writePrivateFile(p, std::string("short\0", 6)));
  auto back = readWholeFile(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string("short\0", 6));

  auto noFolder = writePrivateFile(tmp / "missing" / "f.txt", "x");
  ASSERT_FALSE(noFolder);
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

#ifndef _WIN32
// Permission bits only; 0 when stat fails, so a missing path never matches the expected modes.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(FilesTest, CreatedFilesAndFoldersAreOwnerOnly) {
  ovry::testing::TempDir tmp;
  ASSERT_TRUE(createPrivateDirs(tmp / "a" / "b" / "c"));
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a" / "b" / "c"), 0700u);
  EXPECT_TRUE(createPrivateDirs(tmp / "a" / "b")) << "an existing folder is fine";

  ASSERT_TRUE(writePrivateFile(tmp / "new.json", "{}"));
  EXPECT_EQ(modeOf(tmp / "new.json"), 0600u);

  // An existing file keeps the mode its owner gave it.
  std::ofstream(tmp / "old.json") << "old";
  std::filesystem::permissions(tmp / "old.json", std::filesystem::perms(0640));
  ASSERT_TRUE(writePrivateFile(tmp / "old.json", "new"));
  EXPECT_EQ(modeOf(tmp / "old.json"), 0640u);

  std::ofstream(tmp / "file") << "x";
  // A regular file in the path makes creation fail, with mkdir in the message.
  auto blocked = createPrivateDirs(tmp / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), HasSubstr("mkdir"));
}
#endif

}  // namespace
}  // namespace ovry::platform
