#pragma once
// Full path of the running executable.

#include <filesystem>

namespace ovry::cli {

std::filesystem::path executablePath();

}  // namespace ovry::cli
