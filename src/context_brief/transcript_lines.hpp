#pragma once

// Transcripts are read a line at a time through one fixed buffer, however long they grow.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace keldane::context_brief {

inline constexpr std::size_t kLineBuffer = 128 * 1024;

// Calls `each` with every line of the file, without its line break (a final carriage return is
// dropped too). A line that lies whole in the buffer is handed over in place; only a line that
// spans reads is gathered in a spill string, which grows to the longest such line. A read error
// ends the file early.
// Fails only when the file cannot be opened.
// REQUIRES: buffer_size > 0
Status for_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& each,
                     std::size_t buffer_size = kLineBuffer);

}  // namespace keldane::context_brief
