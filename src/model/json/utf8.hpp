#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keldane::json {

// One step through UTF-8 text. An invalid step covers the longest prefix that could have begun a
// valid sequence (at least one byte), so each broken sequence becomes exactly one U+FFFD.
struct Utf8Step {
  std::size_t length = 1;
  bool valid = false;
  char32_t code_point = 0;
};

Utf8Step next_utf8(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid sequence by U+FFFD; for text read from outside tools before it enters a record.
std::string sanitize_utf8(std::string_view text);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace keldane::json
