/*
 * Returns the running executable's full path, or an empty path when the system call fails.
 */
#include "main/exe_path.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace ovry::cli {

std::filesystem::path executablePath() {
#ifdef _WIN32
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result that fills the whole buffer may be cut short, so the buffer doubles (260, 520, 1040
    // …) and the call repeats.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
#endif
}

}  // namespace ovry::cli
