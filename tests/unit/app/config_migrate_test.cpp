/*
 * Tests moving a configuration from an older installation folder into the current one, and the
 * copy helpers that this relies on. Each test builds folders under the fixture's temporary
 * directory, calls isConfigured, MigrateConfigFromOldInstall, copyFile or copyDir, and checks the
 * results byte for byte with readAll. A current configuration file larger than 280 bytes counts as
 * configured and blocks migration. Otherwise the candidates are tried in order. The first one
 * holding a large enough configuration file wins, its path is returned, and its data folder is
 * copied over the current one. An empty path means nothing was migrated.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/config.h"
#include "platform/files.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ovry::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Creates the parent folders first so callers can name deep paths. The file is written in binary
// mode so the byte count is exact on every platform. The temporary stream closes at the end of the
// statement, so later reads see the whole content.
void writeSized(const fs::path& p, size_t size, char fill = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

// A file that cannot be read turns into a marker string, so it shows up as a failed comparison
// rather than a crash.
std::string readAll(const fs::path& p) {
  auto r = platform::readWholeFile(p);
  return r ? *r : std::string("<unreadable>");
}

// An installation folder: its configuration file and optional data files.
class MigrateTest : public ::testing::Test {
 protected:
  fs::path current() const { return tmp_ / "current"; }
  fs::path cfgPath() const { return current() / "client-config.json"; }
  fs::path dataDir() const { return current() / "data"; }
  // Every path the tests build lies under this directory.
  ovry::testing::TempDir tmp_;
};

// 280 is the last size treated as unconfigured and 281 the first configured one. 265 is the size
// of a freshly written default file, so a default-only file does not count as configured. A
// missing file is not configured either.
TEST_F(MigrateTest, ConfiguredMeansMoreThan280Bytes) {
  struct Case {
    size_t size;
    bool configured;
  };
  for (auto [size, configured] : {Case{0, false}, Case{265, false}, Case{280, false}, Case{281, true},
                                  Case{300, true}}) {
    SCOPED_TRACE(size);
    // Each iteration truncates and rewrites the same file, so only the current size is seen.
    writeSized(cfgPath(), size);
    EXPECT_EQ(isConfigured(cfgPath()), configured);
  }
  EXPECT_FALSE(isConfigured(tmp_ / "missing.json"));
}

// The current file is exactly 280 bytes, which is still unconfigured, so migration goes ahead. The
// absent candidate is passed over and the old folder is used.
TEST_F(MigrateTest, CopiesConfigurationAndWholeDataFolder) {
  writeSized(cfgPath(), 280, 'c');
  writeSized(dataDir() / "updater-state.json", 10, 'c');
  writeSized(dataDir() / "keep-mine.json", 10, 'c');
  const fs::path old = tmp_ / "old";
  writeSized(old / "client-config.json", 300, 'o');
  writeSized(old / "data" / "updater-state.json", 20, 'o');
  writeSized(old / "data" / "panic.log", 30, 'o');
  writeSized(old / "data" / "sub" / "deeper" / "f.bin", 5, 'o');
  fs::create_directories(old / "data" / "empty");

  EXPECT_EQ(MigrateConfigFromOldInstall(cfgPath(), dataDir(), {tmp_ / "absent", old}), old);
  EXPECT_EQ(readAll(cfgPath()), std::string(300, 'o'));
  EXPECT_EQ(readAll(dataDir() / "updater-state.json"), std::string(20, 'o'));
  EXPECT_EQ(readAll(dataDir() / "panic.log"), std::string(30, 'o'));
  EXPECT_EQ(readAll(dataDir() / "sub" / "deeper" / "f.bin"), std::string(5, 'o'));
  // Empty subfolders are recreated too.
  EXPECT_TRUE(fs::is_directory(dataDir() / "empty"));
  // A file that exists only in the current data folder survives. The copy overwrites matching
  // names but removes nothing.
  EXPECT_EQ(readAll(dataDir() / "keep-mine.json"), std::string(10, 'c'));
#ifndef _WIN32
  // Copied folders end with permission bits 0700 and copied files with 0600.
  struct stat st {};
  ASSERT_EQ(::stat((dataDir() / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dataDir() / "panic.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// A 281-byte current file counts as configured. Nothing is copied, no data folder is created, and
// an empty path comes back.
TEST_F(MigrateTest, ConfiguredCurrentInstallationIsLeftAlone) {
  writeSized(cfgPath(), 281, 'c');
  const fs::path old = tmp_ / "old";
  writeSized(old / "client-config.json", 300, 'o');
  writeSized(old / "data" / "panic.log", 3, 'o');
  EXPECT_EQ(MigrateConfigFromOldInstall(cfgPath(), dataDir(), {old}), fs::path());
  EXPECT_EQ(readAll(cfgPath()), std::string(281, 'c'));
  EXPECT_FALSE(fs::exists(dataDir()));
}

// Trace of the candidates: the empty path and the current folder are skipped, the absent one has
// no file, small is only 265 bytes, and first at 400 bytes wins. Second is never used.
TEST_F(MigrateTest, PicksTheFirstUsableCandidateInOrder) {
  const fs::path small = tmp_ / "small";
  writeSized(small / "client-config.json", 265, 's');
  const fs::path first = tmp_ / "first";
  writeSized(first / "client-config.json", 400, '1');
  const fs::path second = tmp_ / "second";
  writeSized(second / "client-config.json", 500, '2');
  // The current folder itself, even with a large file, is never a source;
  // no data folder in the winner is fine.
  writeSized(cfgPath(), 100, 'c');
  writeSized(current() / "other-name.json", 999);
  const std::vector<fs::path> candidates = {fs::path(), current(), tmp_ / "absent", small, first, second};
  EXPECT_EQ(MigrateConfigFromOldInstall(cfgPath(), dataDir(), candidates), first);
  EXPECT_EQ(readAll(cfgPath()), std::string(400, '1'));
  // The winner has no data folder, so none is created in the current installation.
  EXPECT_FALSE(fs::exists(dataDir()));
}

TEST_F(MigrateTest, CandidateEqualToCurrentFolderIsSkipped) {
  // The current file is small, so the current folder would qualify by size
  // if it were not skipped; nothing else is offered.
  writeSized(cfgPath(), 200, 'c');
  EXPECT_EQ(MigrateConfigFromOldInstall(cfgPath(), dataDir(), {current()}), fs::path());
  // Compared as written: only the exact spelling counts as the same folder.
  writeSized(tmp_ / "big" / "client-config.json", 300, 'b');
  EXPECT_EQ(MigrateConfigFromOldInstall(tmp_ / "big" / "client-config.json", dataDir(), {tmp_ / "big"}),
            fs::path());
}

// Neither the current file nor its folders exist beforehand. Migration creates the whole chain,
// and a source without a data folder is fine.
TEST_F(MigrateTest, MissingCurrentFileAndFoldersAreCreated) {
  const fs::path old = tmp_ / "old";
  writeSized(old / "client-config.json", 300, 'o');
  const fs::path cfg = tmp_ / "new" / "place" / "client-config.json";
  EXPECT_EQ(MigrateConfigFromOldInstall(cfg, tmp_ / "new" / "place" / "data", {old}), old);
  EXPECT_EQ(readAll(cfg), std::string(300, 'o'));
}

TEST_F(MigrateTest, CopyFileErrors) {
  auto missing = copyFile(tmp_ / "nope", tmp_ / "dst" / "f");
  ASSERT_FALSE(missing);
  // The error message names the source path.
  EXPECT_THAT(missing.error().message(), HasSubstr("nope"));
  EXPECT_FALSE(fs::exists(tmp_ / "dst")) << "nothing is created when the source cannot be opened";

  writeSized(tmp_ / "src", 10);
  writeSized(tmp_ / "file", 1);
  // Fails when the destination's parent is a regular file, and likewise when the destination
  // itself is a folder.
  EXPECT_FALSE(copyFile(tmp_ / "src", tmp_ / "file" / "under-a-file"));
  fs::create_directories(tmp_ / "a-folder");
  EXPECT_FALSE(copyFile(tmp_ / "src", tmp_ / "a-folder"));
}

TEST_F(MigrateTest, CopyDirStopsAtTheFirstFailureKeepingEarlierCopies) {
  const fs::path src = tmp_ / "src";
  writeSized(src / "a.txt", 1, 'a');
  writeSized(src / "b.txt", 1, 'b');
  writeSized(src / "c.txt", 1, 'c');
  const fs::path dst = tmp_ / "dst";
  // A folder where b.txt must go: its copy fails, so c.txt is never reached.
  fs::create_directories(dst / "b.txt");
  auto r = copyDir(src, dst);
  ASSERT_FALSE(r);
  // The error names the entry whose copy failed. The expectations assume entries are visited in
  // name order.
  EXPECT_THAT(r.error().message(), HasSubstr("b.txt"));
  EXPECT_EQ(readAll(dst / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(dst / "c.txt"));

  // A source root that does not exist succeeds and creates no destination.
  EXPECT_TRUE(copyDir(tmp_ / "absent", tmp_ / "dst2")) << "an unreadable root contributes nothing";
  EXPECT_FALSE(fs::exists(tmp_ / "dst2"));
}

}  // namespace
}  // namespace ovry::app
