#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"
#include "model/json/node.hpp"

namespace keldane::json {

// Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxNesting = 128;

// The values one record read from a tool's files may hold (a transcript line's kept parts, an
// agent, a header, a summary, a package file). Real ones hold a few hundred; a text of millions of
// tiny values would otherwise cost a node (128 bytes) for every two bytes of it.
inline constexpr std::size_t kMaxRecordValues = 65'536;

// Strict JSON text: one value, only white space after it, no trailing commas, valid UTF-8 and paired
// surrogates in strings. Errors read like "trailing comma at line 3 column 5".
Result<Node> parse(std::string_view text);

// As above, and refused as well ("too many values at line L column C") when the text holds more than
// `max_values` values, items and member values counted: what a reader of outside content builds for
// one value is bounded, however its text is shaped. No more than `max_values` nodes are built first.
Result<Node> parse(std::string_view text, std::size_t max_values);

std::string position_suffix(const Position& position);

}  // namespace keldane::json
