#pragma once

// Reading only the parts of a JSON line that its reader looks at. Transcript lines are mostly tool
// output that no reader ever shows; building a full tree of it cost more than all the rest of the
// excerpt work together.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "model/json/node.hpp"
#include "model/json/parse.hpp"

namespace keldane::json {

struct Pick;

// One wanted member of an object and what to keep of its value; null keeps all of it.
struct PickedMember {
  std::string_view key;
  const Pick* pick = nullptr;
};

// What to keep of a value. An object keeps only the listed members (in text order, repeated keys
// included, so `Node::find` answers as on the full tree); an array keeps its items, each picked by
// `items`, or no item when `items` is null; any other value is kept whole.
struct Pick {
  std::span<const PickedMember> members;
  const Pick* items = nullptr;
};

// The value of `text` with only the picked parts filled in (positions left out), or nothing when
// `json::parse` would refuse the text: every byte is checked against the same strict grammar, so a
// line is taken or dropped exactly as with a full parse. Nothing as well when the picked parts hold
// more than `max_values` values (containers, members' values and items, each counted once), which
// is found before more than that is built.
std::optional<json::Node> parse_picked(std::string_view text, const Pick& pick,
                                       std::size_t max_values = json::kMaxRecordValues);

}  // namespace keldane::json
