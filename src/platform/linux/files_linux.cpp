/*
 * Opens files and creates folders through raw POSIX calls so that new entries get owner-only
 * modes. openFd wraps a descriptor in a FILE that FilePtr closes, and each failure goes through
 * errnoError, which keeps the system's error code in the message.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace ovry::platform {
namespace {

Error errnoError(const char* op, const std::filesystem::path& p, int err) {
  // fromErrorCode keeps the code itself, not just its text, in the returned error.
  return errorf("{} {}: {}", op, pathText(p), fromErrorCode(std::error_code(err, std::generic_category())));
}

Result<FilePtr> openFd(const std::filesystem::path& p, int flags, mode_t mode, const char* fmode) {
  // O_CLOEXEC keeps the descriptor out of programs this process later executes; mode only counts
  // when O_CREAT makes the file, and the umask may still clear bits.
  int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("open", p, errno);
  std::FILE* f = ::fdopen(fd, fmode);
  if (!f) {
    // errno is saved before close, which may overwrite it; the descriptor is closed here because
    // no FILE took ownership of it.
    int err = errno;
    ::close(fd);
    return errnoError("open", p, err);
  }
  return FilePtr(f);
}

}  // namespace

Result<FilePtr> openFileForRead(const std::filesystem::path& p) { return openFd(p, O_RDONLY, 0, "rb"); }

Result<FilePtr> openPrivateFileForWrite(const std::filesystem::path& p) {
  return openFd(p, O_WRONLY | O_CREAT | O_TRUNC, 0600, "wb");
}

Result<void> createPrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Collect the missing ancestors, then create them top-down so each gets
  // the owner-only mode (create_directories would use 0777 less umask).
  std::vector<std::filesystem::path> missing;
  // For /a/b/c where only /a exists, the walk stops at /a, missing holds /a/b/c then /a/b, and the
  // loop below makes /a/b first.
  std::filesystem::path cur = dir;
  while (!cur.empty()) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return errnoError("mkdir", cur, ENOTDIR);
      break;
    }
    // Any failure other than absence, such as EACCES, stops before anything is created.
    if (errno != ENOENT) return errnoError("mkdir", cur, errno);
    missing.push_back(cur);
    auto parent = cur.parent_path();
    // At the root parent_path returns the same path, so this ends the walk.
    if (parent == cur) break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      int err = errno;
      struct stat st {};
      // Made by someone else in the meantime: fine when it is a folder.
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return errnoError("mkdir", *it, err);
    }
  }
  return {};
}

}  // namespace ovry::platform
