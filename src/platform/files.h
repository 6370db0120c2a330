#pragma once
// File access for data that may hold a user's secrets: whatever this creates
// is owner-only (0600 files, 0700 folders) where the system has such modes;
// existing files keep their mode. Errors read like "open <path>: <reason>" and
// keep the system's code, so findErrorCode() tells a missing file apart.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovry::platform {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens p for binary reading.
Result<FilePtr> openFileForRead(const std::filesystem::path& p);

// Opens p for binary writing: created 0600 when missing, truncated otherwise.
Result<FilePtr> openPrivateFileForWrite(const std::filesystem::path& p);

// Creates dir and its missing ancestors, each new one 0700. An existing
// folder is fine; an existing non-folder is an error.
Result<void> createPrivateDirs(const std::filesystem::path& dir);

// The whole content of p.
Result<std::string> readWholeFile(const std::filesystem::path& p);

// Writes bytes to p in place (no temporary file): created 0600 when missing,
// truncated otherwise. Write and close errors are returned.
Result<void> writePrivateFile(const std::filesystem::path& p, std::string_view bytes);

// True when err (anywhere along its chain) says the file does not exist.
bool isNotFound(const Error& err);

// The path as UTF-8 text, for messages.
std::string pathText(const std::filesystem::path& p);

}  // namespace ovry::platform
