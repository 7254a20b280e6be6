#pragma once

// Transcripts are read a line at a time through one fixed buffer, however long they grow.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>

#include "base/result.hpp"

namespace keldane::context_brief {

inline constexpr std::size_t kLineBuffer = 128 * 1024;

// The lines that start at a byte offset in [begin, end); the whole file by default. Ranges that
// meet cut a file into pieces that together hold each line exactly once.
struct LineRange {
  std::uint64_t begin = 0;
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
};

// Calls `each` with every line of the file in the range, without its line break (a final carriage
// return is dropped too). A line that lies whole in the buffer is handed over in place; only a line
// that spans reads is gathered in a spill string, which grows to the longest such line. The last
// line of the range is read to its end, past `end` if need be. A read error ends the file early.
// Fails only when the file cannot be opened.
// REQUIRES: buffer_size > 0
Status for_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& each,
                     LineRange range = {}, std::size_t buffer_size = kLineBuffer);

}  // namespace keldane::context_brief
