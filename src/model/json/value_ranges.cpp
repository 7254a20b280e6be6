#include "model/json/value_ranges.hpp"

#include "model/json/strict_cursor.hpp"

namespace keldane::json {

std::optional<std::vector<MemberRange>> object_member_ranges(std::string_view text) {
  StrictCursor cursor(text);
  cursor.skip_space();
  if (!cursor.peek('{') || !cursor.enter(0)) return std::nullopt;
  std::vector<MemberRange> members;
  if (!cursor.take('}')) {
    while (true) {
      MemberRange member;
      if (!cursor.peek('"') || !cursor.string(&member.key)) return std::nullopt;
      cursor.skip_space();
      if (!cursor.take(':')) return std::nullopt;
      cursor.skip_space();
      member.value.begin = cursor.at();
      if (!cursor.skip_value(1)) return std::nullopt;
      member.value.end = cursor.at();
      members.push_back(std::move(member));
      const auto after = cursor.next_or_close('}');
      if (after == StrictCursor::After::closed) break;
      if (after == StrictCursor::After::broken) return std::nullopt;
    }
  }
  cursor.skip_space();
  if (!cursor.end()) return std::nullopt;
  return members;
}

std::optional<std::vector<ValueRange>> array_item_ranges(std::string_view text, ValueRange array, int depth) {
  if (array.begin > array.end || array.end > text.size()) return std::nullopt;
  StrictCursor cursor(array.of(text));
  if (!cursor.peek('[') || !cursor.enter(depth)) return std::nullopt;
  std::vector<ValueRange> items;
  if (!cursor.take(']')) {
    while (true) {
      const std::size_t begin = cursor.at();
      if (!cursor.skip_value(depth + 1)) return std::nullopt;
      items.push_back({array.begin + begin, array.begin + cursor.at()});
      const auto after = cursor.next_or_close(']');
      if (after == StrictCursor::After::closed) break;
      if (after == StrictCursor::After::broken) return std::nullopt;
    }
  }
  if (!cursor.end()) return std::nullopt;
  return items;
}

}  // namespace keldane::json
