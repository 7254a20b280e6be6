#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace keldane::json {

// Where one value lies in a larger text: [begin, end) in bytes.
struct ValueRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
  bool operator==(const ValueRange&) const = default;
};

// The members of the one object a text holds, in order, each handed to `visit` as the walk passes
// it: its key (escapes decoded) and its value as a byte range. A large document is checked once and
// its parts parsed one at a time, so its whole tree is never built, and a list of millions of small
// values costs nothing for its length. False when `parse` would refuse the text or the text holds
// no object; whatever came before the fault has been visited by then. Every value is checked at
// its real depth, so `parse` of a member's range cannot fail.
bool for_each_object_member(std::string_view text,
                            const std::function<void(const std::string& key, ValueRange value)>& visit);

// The same for the items of the array that lies at `array` within `text` (as found above), nested
// `depth` deep. False when that range is not exactly one array `parse` would accept at that depth.
bool for_each_array_item(std::string_view text, ValueRange array, int depth,
                         const std::function<void(ValueRange item)>& visit);

// The text without the JSON white space around it.
ValueRange without_space(std::string_view text);

}  // namespace keldane::json
