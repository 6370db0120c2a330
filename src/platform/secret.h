#pragma once
// Protection of secrets kept in files (the configuration's password): the
// value is sealed with a key only the current user can use, so a copied file
// is useless elsewhere. Windows uses DPAPI; Linux a per-user key file.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovry::platform {

// Seals plain; the result is raw bytes (callers encode it for text files).
Result<std::string> protectSecret(std::string_view plain);

// Opens a value made by protectSecret. A value sealed by another user, on
// another machine or damaged on the way gives an error, never garbage.
Result<std::string> unprotectSecret(std::string_view blob);

// Folder that holds the per-user key where the platform keeps one (Linux).
// Tests point it at a temporary folder; an empty path restores the default.
// Has no effect where the system keeps the key itself (Windows).
void setSecretKeyDir(std::filesystem::path dir);

}  // namespace ovry::platform
