#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace ovry::platform {
namespace {

Result<FilePtr> openWith(const std::filesystem::path& p, const wchar_t* mode) {
  errno = 0;
  std::FILE* f = ::_wfopen(p.c_str(), mode);
  if (!f) {
    int err = errno ? errno : EIO;
    return errorf("open {}: {}", pathText(p), fromErrorCode(std::error_code(err, std::generic_category())));
  }
  return FilePtr(f);
}

}  // namespace

Result<FilePtr> openFileForRead(const std::filesystem::path& p) { return openWith(p, L"rb"); }

// No mode bits here: a new file inherits the access list of its folder, which
// for the user's own folders is the equivalent of owner-only.
Result<FilePtr> openPrivateFileForWrite(const std::filesystem::path& p) { return openWith(p, L"wb"); }

Result<void> createPrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errorf("mkdir {}: {}", pathText(dir), fromErrorCode(ec));
  if (!std::filesystem::is_directory(dir, ec)) {
    return errorf("mkdir {}: {}", pathText(dir), fromErrorCode(std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

}  // namespace ovry::platform
