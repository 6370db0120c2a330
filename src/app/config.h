#pragma once
// The user's settings: one JSON file (client-config.json beside the program)
// read once at start and written whole on every change, with the password
// sealed by the platform's secret store. Also the one-time migration that
// brings an older installation's file and data folder over.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovry::app {

// Members in file order. A default-constructed Config is all-empty (every
// text empty, every flag false); DefaultConfig() gives the defaults.
struct Config {
  std::string ServerAddr;
  std::string Password;
  std::string SNI;
  bool Insecure = false;
  std::string LocalAddr;
  std::string HTTPLocalAddr;
  std::string Mode;
  bool SystemProxy = false;
  bool TUNMode = false;
  bool AutoStart = false;
  std::string DashboardAddr;

  // Issue texts for every missing required setting, in fixed order; empty
  // when the configuration is complete. Only emptiness is tested.
  std::vector<std::string> Validate() const;

  bool operator==(const Config&) const = default;
};

Config DefaultConfig();

// A missing file gives the defaults. Unreadable, malformed or mistyped
// content, or a password that cannot be unsealed, is an error.
Result<Config> LoadConfig(const std::filesystem::path& path);

// Writes the whole record in place (0600 when created; the folder is not
// created). The password is sealed first; if that fails nothing is written.
Result<void> SaveConfig(const std::filesystem::path& path, const Config& cfg);

// Copies an older installation's configuration (and its "data" folder) over
// the current one when the current one is not configured. Returns the folder
// migrated from, or an empty path. Never fails.
std::filesystem::path MigrateConfigFromOldInstall(const std::filesystem::path& currentCfgPath,
                                                  const std::filesystem::path& currentDataDir,
                                                  const std::vector<std::filesystem::path>& candidates);

// --- Pieces of the above, for their tests and the fuzzer -------------------

// A file holding more than the defaults: larger than 280 bytes.
bool isConfigured(const std::filesystem::path& cfgPath);
Result<void> copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);
Result<void> copyDir(const std::filesystem::path& src, const std::filesystem::path& dst);

// The file's bytes over the defaults (a leading UTF-8 byte-order mark is
// skipped). Password is left as stored (possibly sealed).
Result<Config> decodeConfig(std::string_view content);
// The file's bytes; Password is written as given.
std::string encodeConfig(const Config& cfg);

// How a sealed password is stored: this prefix, then the sealed bytes in
// standard base64. Anything without the prefix is a plain password.
inline constexpr std::string_view kProtectedPasswordPrefix = "enc:v1:";
// The stored form of a password: "" stays "", anything else is sealed.
Result<std::string> protectPassword(std::string_view plain);
// The password from its stored form: plain values come back unchanged.
Result<std::string> revealPassword(std::string_view stored);

}  // namespace ovry::app
