#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "model/json/value.hpp"

// Typed looks into a tool's JSON reply. Each gives nothing when the member is missing or of
// another JSON type, so a reader can treat both the same.
namespace keldane::usage::reply {

// The value reached by following object members, like a JSON pointer of plain keys.
const json::Value* at(const json::Value& value, std::initializer_list<std::string_view> path);

const std::string* text(const json::Value* value);

// Any JSON number, integer or not.
std::optional<double> number(const json::Value* value);

// Only an integer (a number with a fraction does not count), inside the signed 64-bit range.
std::optional<std::int64_t> integer(const json::Value* value);

// Percent in 0..100.
double clamp_percent(double percent);

// The text with its first character in upper case (the full mapping, which may give more than one
// character) and the rest unchanged.
std::string upper_first(std::string_view text);

}  // namespace keldane::usage::reply
