#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keldane::json {

// Reads the chosen top-level string members of one JSON object text without building a tree; every
// other value is checked against the same strict grammar `parse` applies and skipped. For lines of
// transcripts that are read by the hundred thousand.
//
// Gives false, as reading the text into a record of optional strings would fail, when the text is
// not exactly one object, a chosen key is given twice, or a chosen value is neither a string nor
// null. Null leaves the value absent. Keys are compared after their escapes are decoded.
// REQUIRES: keys.size() == values.size() and at most 64 keys.
bool scan_top_level_strings(std::string_view text, std::span<const std::string_view> keys,
                            std::span<std::optional<std::string>> values);

}  // namespace keldane::json
