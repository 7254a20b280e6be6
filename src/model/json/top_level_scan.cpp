#include "model/json/top_level_scan.hpp"

#include <cstdint>

#include "model/json/strict_cursor.hpp"

namespace keldane::json {

bool scan_top_level_strings(std::string_view text, std::span<const std::string_view> keys,
                            std::span<std::optional<std::string>> values) {
  for (auto& value : values) value.reset();
  std::uint64_t seen = 0;  // one bit per chosen key; no allocation for each of a million lines
  StrictCursor cursor(text);
  cursor.skip_space();
  if (!cursor.peek('{') || !cursor.enter(0)) return false;
  if (!cursor.take('}')) {
    std::string key;
    while (true) {
      if (!cursor.key(&key)) return false;
      std::size_t chosen = 0;
      while (chosen < keys.size() && keys[chosen] != key) ++chosen;
      if (chosen == keys.size()) {
        if (!cursor.skip_value(1)) return false;
      } else {
        const std::uint64_t bit = std::uint64_t{1} << chosen;
        if ((seen & bit) != 0) return false;
        seen |= bit;
        if (cursor.peek('"')) {
          if (!cursor.string(&values[chosen].emplace())) return false;
        } else if (!cursor.literal("null")) {
          return false;
        }
      }
      const auto after = cursor.next_or_close('}');
      if (after == StrictCursor::After::closed) break;
      if (after == StrictCursor::After::broken) return false;
    }
  }
  cursor.skip_space();
  return cursor.end();
}

}  // namespace keldane::json
