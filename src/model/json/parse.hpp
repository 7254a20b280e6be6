#pragma once

#include <string_view>

#include "base/result.hpp"
#include "model/json/node.hpp"

namespace keldane::json {

// Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxNesting = 128;

// Strict JSON text: one value, only white space after it, no trailing commas, valid UTF-8 and paired
// surrogates in strings. Errors read like "trailing comma at line 3 column 5".
Result<Node> parse(std::string_view text);

std::string position_suffix(const Position& position);

}  // namespace keldane::json
