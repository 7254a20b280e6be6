#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace keldane::platform {

// The regular files directly in `folder` (a symbolic link is never one) whose extension is
// exactly `extension` (".json") and whose size is at most `max_bytes`, newest modification first;
// files whose time cannot be read come last, in listing order. A folder that does not exist gives
// none; a failure when the folder cannot be listed (a link in the data folder among them).
FileResult<std::vector<std::filesystem::path>> newest_files(const std::filesystem::path& folder,
                                                            std::string_view extension, std::uint64_t max_bytes);

}  // namespace keldane::platform
