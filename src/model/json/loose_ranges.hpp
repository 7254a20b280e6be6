#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/json/value_ranges.hpp"

// Walks that follow the JSON grammar alone and leave the rest to the reader of each part: broken
// UTF-8 or an unpaired surrogate in a string, nesting past kMaxNesting, a repeated key, a number
// too large. A list of outside entries is walked this way, so that one such entry is passed over
// by its own reader instead of taking every other entry with it. What the grammar refuses (a
// missing comma, an unclosed bracket, text after the value) is refused here too.
namespace keldane::json {

// The items of the one array a text holds, white space around it allowed, each handed to `visit`
// as the walk passes it. False when the text is not one array by the grammar; whatever came before
// the fault has been visited by then. Nesting of any depth is walked without recursion.
bool for_each_array_item_loosely(std::string_view text, const std::function<void(ValueRange item)>& visit);

// The members of the one object a text holds, the same way: the key decoded as by
// `loose_string`, the value as a byte range.
bool for_each_object_member_loosely(std::string_view text,
                                    const std::function<void(const std::string& key, ValueRange value)>& visit);

// The text of one string value, white space around it allowed: escapes decoded, broken bytes kept
// as they are, an unpaired surrogate as U+FFFD. Nothing when the text is not one string.
std::optional<std::string> loose_string(std::string_view text);

}  // namespace keldane::json
