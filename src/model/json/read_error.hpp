#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/json/node.hpp"

namespace keldane::json {

// A reader's refusal. The texts follow the usual typed-JSON wording:
//   invalid type: <found>, expected <expected>     found: null, boolean `true`, integer `3`,
//                                                  floating point `3.5`, string "x", map, sequence
//   invalid value: integer `-1`, expected u64      an integer outside its field's width or sign
//   missing field `name`     duplicate field `name`
//   unknown variant `Codex`, expected one of `codex`, `grok`, ...
//   invalid length 2, expected an array of length 6        (fixed-size arrays only)
// Expected kinds: a string, a boolean, u64, u32, i64, i32, f64, a sequence, struct <Name>,
// internally tagged enum <Name>, variant identifier (a union's tag that is not a string); a tag that
// is not a string expects "a string".
// The position is where the offending value starts; for a duplicate, where the repeated key starts;
// for a missing field, where the object that lacks it starts.
struct ReadError {
  std::string message;
  std::optional<Position> position;
};

template <class T>
using Read = std::expected<T, ReadError>;

inline std::unexpected<ReadError> refuse(ReadError error) {
  return std::unexpected<ReadError>(std::move(error));
}

std::string describe_found(const Node& node);

ReadError invalid_type(const Node& found, std::string_view expected);
ReadError invalid_value(const Node& found, std::string_view expected);
ReadError missing_field(std::string_view name, const Node& object);
ReadError duplicate_field(const Member& member);
ReadError unknown_variant(const Node& found, std::span<const std::string_view> tags);

// The message, with " at line L column C" when the error has a position.
std::string with_position(const ReadError& error);

}  // namespace keldane::json
