#pragma once
// The key folder chosen with setSecretKeyDir, for the implementations that
// keep a key file. Internal to the platform library.

#include <filesystem>

#include "platform/secret.h"

namespace ovry::platform {

// Empty when no folder was set.
std::filesystem::path secretKeyDirOverride();

}  // namespace ovry::platform
