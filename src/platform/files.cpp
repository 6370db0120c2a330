/*
 * Whole-file read and write helpers over C stdio. Their errors carry the operation, the path as
 * UTF-8 text and the system error, and isNotFound lets callers tell a missing file from other
 * failures.
 */
#include "platform/files.h"

#include <cerrno>
#include <system_error>

namespace ovry::platform {
namespace {

Error errnoError(const char* op, const std::filesystem::path& p, int err) {
  return errorf("{} {}: {}", op, pathText(p), fromErrorCode(std::error_code(err, std::generic_category())));
}

}  // namespace

std::string pathText(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

bool isNotFound(const Error& err) {
  auto ec = findErrorCode(err);
  return ec && ec == boost::system::errc::no_such_file_or_directory;
}

Result<std::string> readWholeFile(const std::filesystem::path& p) {
  auto f = openFileForRead(p);
  if (!f) return f.error();
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f->get());
    out.append(buf, n);
    // A short read means end of file or an error, and ferror tells them apart. A failure that left
    // errno at 0 becomes EIO.
    if (n < sizeof buf) {
      if (std::ferror(f->get())) return errnoError("read", p, errno ? errno : EIO);
      break;
    }
  }
  return out;
}

Result<void> writePrivateFile(const std::filesystem::path& p, std::string_view bytes) {
  auto f = openPrivateFileForWrite(p);
  if (!f) return f.error();
  // Released so that the close is done here by hand and its result can be checked.
  std::FILE* raw = f->release();
  const bool wrote = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), raw) == bytes.size();
  int err = wrote ? 0 : (errno ? errno : EIO);
  // Buffered bytes reach the file only at close, so its failure counts too.
  errno = 0;
  if (std::fclose(raw) != 0 && err == 0) err = errno ? errno : EIO;
  if (err != 0) return errnoError("write", p, err);
  return {};
}

}  // namespace ovry::platform
