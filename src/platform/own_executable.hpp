#pragma once

#include <filesystem>
#include <optional>

namespace keldane::platform {

// The path of the running executable; absent when the system does not say.
std::optional<std::filesystem::path> own_executable();

}  // namespace keldane::platform
