#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "model/json/parse.hpp"
#include "model/json/string_scan.hpp"
#include "model/json/utf8.hpp"

namespace keldane::json {

// A walk over JSON text that accepts exactly what `parse` accepts, building nothing: the pieces
// from which readers that keep only a few values of a large text are made. Every step gives false
// where `parse` would fail.
class StrictCursor {
 public:
  explicit StrictCursor(std::string_view text) : text_(text) {}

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

  // REQUIRES: peek('"'). Checks a string and decodes it into `out` (cleared first) when one is given.
  bool string(std::string* out);

  // Any value met at nesting `depth`, checked and passed over.
  bool skip_value(int depth);

  bool literal(std::string_view word);

 private:
  bool skip_object(int depth);
  bool skip_array(int depth);
  bool escape(std::string* out);
  bool unicode_escape(std::string* out);
  bool hex4(std::size_t at, char32_t& unit) const;
  bool digits();
  bool number();

  std::string_view text_;
  std::size_t at_ = 0;
};

// Defined here so that the walk inlines into the readers built on it: it runs over every byte of
// large transcripts.


namespace strict_cursor_detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace strict_cursor_detail

inline bool StrictCursor::take(char c) {
  if (!peek(c)) return false;
  ++at_;
  return true;
}

inline void StrictCursor::skip_space() {
  while (at_ < text_.size()) {
    const char c = text_[at_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
    ++at_;
  }
}

inline bool StrictCursor::enter(int depth) {
  if (depth >= kMaxNesting) return false;
  ++at_;
  skip_space();
  return true;
}

inline StrictCursor::After StrictCursor::next_or_close(char close) {
  skip_space();
  if (take(close)) return After::closed;
  if (!take(',')) return After::broken;
  skip_space();
  return peek(close) ? After::broken : After::more;
}

inline bool StrictCursor::literal(std::string_view word) {
  if (text_.substr(at_, word.size()) != word) return false;
  at_ += word.size();
  return true;
}

inline bool StrictCursor::skip_value(int depth) {
  if (end()) return false;
  switch (text_[at_]) {
    case '{': return skip_object(depth);
    case '[': return skip_array(depth);
    case '"': return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
  }
}

inline bool StrictCursor::skip_object(int depth) {
  if (!enter(depth)) return false;
  if (take('}')) return true;
  while (true) {
    if (!peek('"') || !string(nullptr)) return false;
    skip_space();
    if (!take(':')) return false;
    skip_space();
    if (!skip_value(depth + 1)) return false;
    const After after = next_or_close('}');
    if (after != After::more) return after == After::closed;
  }
}

inline bool StrictCursor::skip_array(int depth) {
  if (!enter(depth)) return false;
  if (take(']')) return true;
  while (true) {
    if (!skip_value(depth + 1)) return false;
    const After after = next_or_close(']');
    if (after != After::more) return after == After::closed;
  }
}

inline bool StrictCursor::string(std::string* out) {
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
      const Utf8Step step = next_utf8(text_, at_);
      if (!step.valid) return false;
      if (out != nullptr) out->append(text_.substr(at_, step.length));
      at_ += step.length;
      continue;
    }
    if (!escape(out)) return false;
  }
}

inline bool StrictCursor::escape(std::string* out) {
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

inline bool StrictCursor::hex4(std::size_t at, char32_t& unit) const {
  if (at + 4 > text_.size()) return false;
  unit = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = strict_cursor_detail::hex_digit(text_[at + i]);
    if (digit < 0) return false;
    unit = (unit << 4) | static_cast<char32_t>(digit);
  }
  return true;
}

inline bool StrictCursor::unicode_escape(std::string* out) {
  char32_t unit = 0;
  if (!hex4(at_, unit)) return false;
  at_ += 4;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    char32_t low = 0;
    if (text_.substr(at_, 2) != "\\u" || !hex4(at_ + 2, low) || low < 0xDC00 || low > 0xDFFF) return false;
    at_ += 6;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) append_utf8(*out, unit);
  return true;
}

inline bool StrictCursor::digits() {
  if (end() || !strict_cursor_detail::is_digit(text_[at_])) return false;
  while (!end() && strict_cursor_detail::is_digit(text_[at_])) ++at_;
  return true;
}

inline bool StrictCursor::number() {
  const std::size_t start = at_;
  take('-');
  if (take('0')) {
    if (!end() && strict_cursor_detail::is_digit(text_[at_])) return false;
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
  // Only a float too large for a double is refused; the strict parser alone decides that edge.
  const std::string_view number = text_.substr(start, at_ - start);
  if (plain_integer && number.size() <= 19) return true;
  double ignored = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), ignored).ec == std::errc()) return true;
  return parse(number).has_value();
}

}  // namespace keldane::json
