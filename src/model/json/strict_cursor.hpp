#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "model/json/parse.hpp"
#include "model/json/string_scan.hpp"
#include "model/json/utf8.hpp"
#include "model/json/value_ranges.hpp"

namespace keldane::json {

// What a walk refuses besides the grammar.
enum class Checks {
  // Whatever `parse` refuses.
  all,
  // Nothing: broken UTF-8 and unpaired surrogates in strings, nesting past kMaxNesting and numbers
  // too large for a double are left to the reader of each part.
  grammar,
};

// A walk over JSON text, building nothing: the pieces from which readers that keep only a few
// values of a large text are made. With Checks::all every step gives false where `parse` would
// fail (StrictCursor); with Checks::grammar only where the grammar does (LooseCursor), an unpaired
// surrogate decoding as U+FFFD and broken bytes kept as they are.
template <Checks kChecks>
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t at() const { return at_; }
  bool end() const { return at_ >= text_.size(); }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool take(char c);
  void skip_space();

  // Past an opening bracket met at nesting `depth`, refused where `parse` stops for depth.
  bool enter(int depth);

  enum class After { more, closed, broken };
  // After a member or item: the closing bracket, or a comma not followed by it.
  After next_or_close(char close);

  // A member's key and its colon, up to the value; decoded into `out` when one is given.
  bool key(std::string* out);

  // REQUIRES: peek('"'). Checks a string and decodes it into `out` (cleared first) when one is given.
  bool string(std::string* out);

  // Any value met at nesting `depth`, checked and passed over. Under Checks::grammar nesting of any
  // depth is walked without recursion.
  bool skip_value(int depth);

  bool literal(std::string_view word);

 private:
  bool skip_object(int depth);
  bool skip_array(int depth);
  bool skip_nested();
  bool scalar();
  bool escape(std::string* out);
  bool unicode_escape(std::string* out);
  bool hex4(std::size_t at, char32_t& unit) const;
  bool digits();
  bool number();

  struct NoClosers {};

  std::string_view text_;
  std::size_t at_ = 0;
  // The brackets still open in skip_nested, kept here rather than on the call stack.
  [[no_unique_address]] std::conditional_t<kChecks == Checks::grammar, std::string, NoClosers> closers_;
};

using StrictCursor = Cursor<Checks::all>;
using LooseCursor = Cursor<Checks::grammar>;

// Defined here so that the walk inlines into the readers built on it: it runs over every byte of
// large transcripts.

template <Checks kChecks>
inline bool Cursor<kChecks>::take(char c) {
  if (!peek(c)) return false;
  ++at_;
  return true;
}

template <Checks kChecks>
inline void Cursor<kChecks>::skip_space() {
  while (at_ < text_.size()) {
    const char c = text_[at_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
    ++at_;
  }
}

template <Checks kChecks>
inline bool Cursor<kChecks>::enter(int depth) {
  if constexpr (kChecks == Checks::all) {
    if (depth >= kMaxNesting) return false;
  }
  ++at_;
  skip_space();
  return true;
}

template <Checks kChecks>
inline typename Cursor<kChecks>::After Cursor<kChecks>::next_or_close(char close) {
  skip_space();
  if (take(close)) return After::closed;
  if (!take(',')) return After::broken;
  skip_space();
  return peek(close) ? After::broken : After::more;
}

template <Checks kChecks>
inline bool Cursor<kChecks>::key(std::string* out) {
  if (!peek('"') || !string(out)) return false;
  skip_space();
  if (!take(':')) return false;
  skip_space();
  return true;
}

template <Checks kChecks>
inline bool Cursor<kChecks>::literal(std::string_view word) {
  if (text_.substr(at_, word.size()) != word) return false;
  at_ += word.size();
  return true;
}

template <Checks kChecks>
inline bool Cursor<kChecks>::skip_value(int depth) {
  if constexpr (kChecks == Checks::grammar) {
    return skip_nested();
  } else {
    if (peek('{')) return skip_object(depth);
    if (peek('[')) return skip_array(depth);
    return scalar();
  }
}

template <Checks kChecks>
inline bool Cursor<kChecks>::scalar() {
  if (end()) return false;
  switch (text_[at_]) {
    case '"': return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
  }
}

template <Checks kChecks>
inline bool Cursor<kChecks>::skip_object(int depth) {
  if (!enter(depth)) return false;
  if (take('}')) return true;
  while (true) {
    if (!key(nullptr) || !skip_value(depth + 1)) return false;
    const After after = next_or_close('}');
    if (after != After::more) return after == After::closed;
  }
}

template <Checks kChecks>
inline bool Cursor<kChecks>::skip_array(int depth) {
  if (!enter(depth)) return false;
  if (take(']')) return true;
  while (true) {
    if (!skip_value(depth + 1)) return false;
    const After after = next_or_close(']');
    if (after != After::more) return after == After::closed;
  }
}

template <Checks kChecks>
inline bool Cursor<kChecks>::skip_nested() {
  static_assert(kChecks == Checks::grammar, "a strict walk stops at kMaxNesting, so it may recurse");
  closers_.clear();
  while (true) {
    if (peek('{') || peek('[')) {
      const char close = text_[at_] == '{' ? '}' : ']';
      ++at_;
      skip_space();
      if (!take(close)) {
        closers_.push_back(close);
        if (close == '}' && !key(nullptr)) return false;
        continue;
      }
    } else if (!scalar()) {
      return false;
    }
    // Past a value: close what ends here, then on to the next value, or done.
    while (true) {
      if (closers_.empty()) return true;
      const After after = next_or_close(closers_.back());
      if (after == After::broken) return false;
      if (after == After::closed) {
        closers_.pop_back();
        continue;
      }
      if (closers_.back() == '}' && !key(nullptr)) return false;
      break;
    }
  }
}

template <Checks kChecks>
inline bool Cursor<kChecks>::string(std::string* out) {
  ++at_;  // opening quote
  if (out != nullptr) out->clear();
  while (true) {
    const std::size_t run = at_;
    at_ += plain_run(text_.data() + at_, text_.data() + text_.size());
    if (out != nullptr) out->append(text_.substr(run, at_ - run));
    if (end()) return false;
    const auto byte = static_cast<unsigned char>(text_[at_]);
    if (byte == '"') {
      ++at_;
      return true;
    }
    if (byte < 0x20) return false;
    if (byte >= 0x80) {
      std::size_t length = 1;
      if constexpr (kChecks == Checks::all) {
        const Utf8Step step = next_utf8(text_, at_);
        if (!step.valid) return false;
        length = step.length;
      }
      if (out != nullptr) out->append(text_.substr(at_, length));
      at_ += length;
      continue;
    }
    if (!escape(out)) return false;
  }
}

template <Checks kChecks>
inline bool Cursor<kChecks>::escape(std::string* out) {
  ++at_;  // backslash
  if (end()) return false;
  char decoded = 0;
  switch (text_[at_++]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': return unicode_escape(out);
    default: return false;
  }
  if (out != nullptr) out->push_back(decoded);
  return true;
}

template <Checks kChecks>
inline bool Cursor<kChecks>::hex4(std::size_t at, char32_t& unit) const {
  if (at + 4 > text_.size()) return false;
  unit = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_digit(text_[at + i]);
    if (digit < 0) return false;
    unit = (unit << 4) | static_cast<char32_t>(digit);
  }
  return true;
}

template <Checks kChecks>
inline bool Cursor<kChecks>::unicode_escape(std::string* out) {
  char32_t unit = 0;
  if (!hex4(at_, unit)) return false;
  at_ += 4;
  char32_t low = 0;
  if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u" && hex4(at_ + 2, low) && low >= 0xDC00 &&
      low <= 0xDFFF) {
    at_ += 6;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  } else if (unit >= 0xD800 && unit <= 0xDFFF) {
    if constexpr (kChecks == Checks::all) return false;
    unit = 0xFFFD;
  }
  if (out != nullptr) append_utf8(*out, unit);
  return true;
}

template <Checks kChecks>
inline bool Cursor<kChecks>::digits() {
  if (end() || !is_digit(text_[at_])) return false;
  while (!end() && is_digit(text_[at_])) ++at_;
  return true;
}

template <Checks kChecks>
inline bool Cursor<kChecks>::number() {
  const std::size_t start = at_;
  take('-');
  if (take('0')) {
    if (!end() && is_digit(text_[at_])) return false;
  } else if (!digits()) {
    return false;
  }
  bool plain_integer = true;
  if (take('.')) {
    plain_integer = false;
    if (!digits()) return false;
  }
  if (!end() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    plain_integer = false;
    if (!take('+')) take('-');
    if (!digits()) return false;
  }
  if constexpr (kChecks == Checks::grammar) return true;
  // Only a float too large for a double is refused; the strict parser alone decides that edge.
  const std::string_view number = text_.substr(start, at_ - start);
  if (plain_integer && number.size() <= 19) return true;
  double ignored = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), ignored).ec == std::errc()) return true;
  return parse(number).has_value();
}

// The walks of value_ranges.hpp and loose_ranges.hpp, with the checks they name.

// The one object `text` holds, white space around it allowed: `member(key, cursor)` is called with
// each key decoded and the cursor at its value, which it must consume; false from it stops the read.
template <Checks kChecks, class Member>
bool read_object(std::string_view text, Member&& member) {
  Cursor<kChecks> cursor(text);
  cursor.skip_space();
  if (!cursor.peek('{') || !cursor.enter(0)) return false;
  if (!cursor.take('}')) {
    std::string key;
    while (true) {
      if (!cursor.key(&key)) return false;
      if (!member(key, cursor)) return false;
      const auto after = cursor.next_or_close('}');
      if (after == Cursor<kChecks>::After::closed) break;
      if (after == Cursor<kChecks>::After::broken) return false;
    }
  }
  cursor.skip_space();
  return cursor.end();
}

// The members of the one object `text` holds, each handed to `visit` with its key decoded and its
// value as a byte range.
template <Checks kChecks, class Visit>
bool walk_object_members(std::string_view text, Visit&& visit) {
  return read_object<kChecks>(text, [&](const std::string& key, Cursor<kChecks>& cursor) {
    const std::size_t begin = cursor.at();
    if (!cursor.skip_value(1)) return false;
    visit(key, ValueRange{begin, cursor.at()});
    return true;
  });
}

// The items of the array that lies exactly at `array` within `text`, nested `depth` deep.
template <Checks kChecks, class Visit>
bool walk_array_items(std::string_view text, ValueRange array, int depth, Visit&& visit) {
  if (array.begin > array.end || array.end > text.size()) return false;
  Cursor<kChecks> cursor(array.of(text));
  if (!cursor.peek('[') || !cursor.enter(depth)) return false;
  if (!cursor.take(']')) {
    while (true) {
      const std::size_t begin = cursor.at();
      if (!cursor.skip_value(depth + 1)) return false;
      visit(ValueRange{array.begin + begin, array.begin + cursor.at()});
      const auto after = cursor.next_or_close(']');
      if (after == Cursor<kChecks>::After::closed) break;
      if (after == Cursor<kChecks>::After::broken) return false;
    }
  }
  return cursor.end();
}

}  // namespace keldane::json
