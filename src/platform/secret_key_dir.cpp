/*
 * Holds the process-wide key folder from setSecretKeyDir behind a mutex, so threads may set and
 * read it; readers get a copy, not a reference.
 */
#include "platform/secret_key_dir.h"

#include <mutex>

namespace ovry::platform {
namespace {

std::mutex& dirMutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path& dirOverride() {
  static std::filesystem::path p;
  return p;
}

}  // namespace

void setSecretKeyDir(std::filesystem::path dir) {
  std::lock_guard lock(dirMutex());
  dirOverride() = std::move(dir);
}

std::filesystem::path secretKeyDirOverride() {
  std::lock_guard lock(dirMutex());
  return dirOverride();
}

}  // namespace ovry::platform
