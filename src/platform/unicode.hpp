#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers on UTF-8. Invalid byte sequences in the input are read as U+FFFD (one per
// maximal invalid subpart); functions that build new text write U+FFFD in their place.
namespace keldane::platform {

// Full Unicode lower-casing, not tied to any language ("İ" becomes "i̇", "ΟΔΟΣ" becomes "οδος").
std::string to_lower(std::string_view text);

// Unicode White_Space, the property that titles and excerpts are trimmed and split by.
bool is_white_space(char32_t code_point);

// The text without White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// The words between runs of White_Space, joined by one space, with no space at either end.
std::string collapse_white_space(std::string_view text);

// Canonical composition (NFC).
std::string to_nfc(std::string_view text);

// Number of code points (Unicode scalar values).
std::size_t code_point_count(std::string_view text);

// The first max_code_points code points; when anything was cut off, marker is appended.
// The text is never cut inside a code point.
std::string cut_code_points(std::string_view text, std::size_t max_code_points, std::string_view marker = {});

// The longest run of whole characters of `text` that fits in `max_bytes`.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);

bool is_valid_utf8(std::string_view bytes);

// The bytes as valid UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string clean_utf8(std::string_view bytes);

}  // namespace keldane::platform
