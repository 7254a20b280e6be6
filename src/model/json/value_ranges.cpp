#include "model/json/value_ranges.hpp"

#include "model/json/strict_cursor.hpp"

namespace keldane::json {

bool for_each_object_member(std::string_view text,
                            const std::function<void(const std::string& key, ValueRange value)>& visit) {
  StrictCursor cursor(text);
  cursor.skip_space();
  if (!cursor.peek('{') || !cursor.enter(0)) return false;
  if (!cursor.take('}')) {
    std::string key;
    while (true) {
      if (!cursor.peek('"') || !cursor.string(&key)) return false;
      cursor.skip_space();
      if (!cursor.take(':')) return false;
      cursor.skip_space();
      const std::size_t begin = cursor.at();
      if (!cursor.skip_value(1)) return false;
      visit(key, ValueRange{begin, cursor.at()});
      const auto after = cursor.next_or_close('}');
      if (after == StrictCursor::After::closed) break;
      if (after == StrictCursor::After::broken) return false;
    }
  }
  cursor.skip_space();
  return cursor.end();
}

bool for_each_array_item(std::string_view text, ValueRange array, int depth,
                         const std::function<void(ValueRange item)>& visit) {
  if (array.begin > array.end || array.end > text.size()) return false;
  StrictCursor cursor(array.of(text));
  if (!cursor.peek('[') || !cursor.enter(depth)) return false;
  if (!cursor.take(']')) {
    while (true) {
      const std::size_t begin = cursor.at();
      if (!cursor.skip_value(depth + 1)) return false;
      visit(ValueRange{array.begin + begin, array.begin + cursor.at()});
      const auto after = cursor.next_or_close(']');
      if (after == StrictCursor::After::closed) break;
      if (after == StrictCursor::After::broken) return false;
    }
  }
  return cursor.end();
}

ValueRange without_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return ValueRange{text.size(), text.size()};
  return ValueRange{begin, text.find_last_not_of(kSpace) + 1};
}

}  // namespace keldane::json
