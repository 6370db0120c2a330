// Bringing an older installation's settings over: the old program lived in
// another folder under another name, and users expect their server and
// password to survive the switch.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "app/config.h"
#include "platform/files.h"

namespace ovry::app {
namespace fs = std::filesystem;

namespace {

// More than the 265 bytes of a fresh default file.
constexpr std::uintmax_t kConfiguredAbove = 280;

// Depth first, each folder's entries in name order. Entries whose status or
// listing cannot be read are passed over; the first copy failure ends it.
Result<void> copyTree(const fs::path& src, const fs::path& dst, bool isDir) {
  if (!isDir) return copyFile(src, dst);
  if (auto r = platform::createPrivateDirs(dst); !r) return r;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return {};  // an unreadable listing contributes nothing below it
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  for (const auto& e : entries) {
    // Links are not followed as folders: a link is copied as the file it names.
    auto st = e.symlink_status(ec);
    if (ec) continue;
    if (auto r = copyTree(e.path(), dst / e.path().filename(), fs::is_directory(st)); !r) return r;
  }
  return {};
}

}  // namespace

bool isConfigured(const fs::path& cfgPath) {
  std::error_code ec;
  auto st = fs::status(cfgPath, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(cfgPath, ec);
  return !ec && size > kConfiguredAbove;
}

Result<void> copyFile(const fs::path& src, const fs::path& dst) {
  auto in = platform::openFileForRead(src);
  if (!in) return in.error();
  if (auto r = platform::createPrivateDirs(dst.parent_path()); !r) return r;
  auto out = platform::openPrivateFileForWrite(dst);
  if (!out) return out.error();
  char buf[32768];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, in->get());
    if (n > 0 && std::fwrite(buf, 1, n, out->get()) != n) {
      return errorf("write {}: {}", platform::pathText(dst),
                    fromErrorCode(std::error_code(errno ? errno : EIO, std::generic_category())));
    }
    if (n < sizeof buf) {
      if (std::ferror(in->get())) {
        return errorf("read {}: {}", platform::pathText(src),
                      fromErrorCode(std::error_code(errno ? errno : EIO, std::generic_category())));
      }
      break;
    }
  }
  // Close failures are ignored; buffered bytes still reach the file at close.
  return {};
}

Result<void> copyDir(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  auto st = fs::status(src, ec);
  if (ec) return {};
  return copyTree(src, dst, fs::is_directory(st));
}

fs::path MigrateConfigFromOldInstall(const fs::path& currentCfgPath, const fs::path& currentDataDir,
                                     const std::vector<fs::path>& candidates) {
  if (isConfigured(currentCfgPath)) return {};
  const fs::path currentDir = currentCfgPath.parent_path();
  const fs::path cfgName = currentCfgPath.filename();
  for (const auto& src : candidates) {
    // Compared as written: the same folder spelled differently is not caught.
    if (src.empty() || src.native() == currentDir.native()) continue;
    const fs::path srcCfg = src / cfgName;
    if (!isConfigured(srcCfg)) continue;
    if (!copyFile(srcCfg, currentCfgPath)) continue;
    std::error_code ec;
    const fs::path srcData = src / "data";
    if (fs::is_directory(fs::status(srcData, ec)) && !ec) (void)copyDir(srcData, currentDataDir);
    return src;
  }
  return {};
}

}  // namespace ovry::app
