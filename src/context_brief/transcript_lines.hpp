#pragma once

// Transcripts are read a line at a time through one fixed buffer, however long they grow.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/json/text_buffer.hpp"

namespace keldane::context_brief {

inline constexpr std::size_t kLineBuffer = 128 * 1024;
// Room for a transcript line with a pasted screenshot; a file with no line break at all must not
// be held whole.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Calls `each` with every line of a file, without its line break (a final carriage return is
// dropped too). A line that lies whole in the buffer is handed over in place; only a line that
// spans reads is gathered in a spill string. A line longer than `max_line` bytes is skipped as
// unreadable, and its bytes are dropped as they come, so the spill never grows past the cap. A read
// error ends the file early. Fails only when the file cannot be opened.
//
// One reader reads many files in a row with the same memory: a fresh buffer per file would be
// fresh pages to touch for every transcript.
class LineReader {
 public:
  // REQUIRES: buffer_size > 0
  explicit LineReader(std::size_t buffer_size = kLineBuffer, std::size_t max_line = kMaxLineBytes);

  Status for_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& each);

 private:
  // Adds the next part of a line that spans reads; past the cap the line is given up.
  void gather(std::string_view part);
  // Hands over the line that ends with `part`, unless it ran past the cap.
  void finish(std::string_view part, const std::function<void(std::string_view)>& each);

  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_size_;
  std::size_t max_line_;
  // The current line ran past the cap: its remaining bytes are dropped up to its line break.
  bool overlong_ = false;
  // The head of a line longer than the buffer; it grows by realloc, which moves a large block
  // without copying it.
  json::TextBuffer spill_;
};

}  // namespace keldane::context_brief
