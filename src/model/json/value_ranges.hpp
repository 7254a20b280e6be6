#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldane::json {

// Where one value lies in a larger text: [begin, end) in bytes.
struct ValueRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
  bool operator==(const ValueRange&) const = default;
};

struct MemberRange {
  std::string key;  // escapes decoded
  ValueRange value;

  bool operator==(const MemberRange&) const = default;
};

// The members of the one object a text holds, in order, with their values as byte ranges: a large
// document is checked once and its parts parsed one at a time, so its whole tree is never built.
// Nothing when `parse` would refuse the text or the text holds no object. Every value is checked
// at its real depth, so `parse` of a member's range cannot fail.
std::optional<std::vector<MemberRange>> object_member_ranges(std::string_view text);

// The items of the array that lies at `array` within `text` (as found above), nested `depth` deep.
// Nothing when that range is not exactly one array `parse` would accept at that depth.
std::optional<std::vector<ValueRange>> array_item_ranges(std::string_view text, ValueRange array, int depth);

// The same two walks handing each member or item to `visit` as it is passed, instead of gathering
// them: a list of millions of small values then costs nothing for its length. False where the
// gathering forms give nothing; whatever came before the fault has been visited by then.
bool for_each_object_member(std::string_view text,
                            const std::function<void(const std::string& key, ValueRange value)>& visit);
bool for_each_array_item(std::string_view text, ValueRange array, int depth,
                         const std::function<void(ValueRange item)>& visit);

// The text without the JSON white space around it.
ValueRange without_space(std::string_view text);

}  // namespace keldane::json
