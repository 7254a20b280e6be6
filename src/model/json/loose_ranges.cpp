#include "model/json/loose_ranges.hpp"

#include <cstddef>

#include "model/json/string_scan.hpp"
#include "model/json/utf8.hpp"

namespace keldane::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A walk over JSON text by the grammar alone (see the header), building nothing but the strings
// it is asked to decode.
class LooseCursor {
 public:
  explicit LooseCursor(std::string_view text) : text_(text) {}

  std::size_t at() const { return at_; }
  bool end() const { return at_ >= text_.size(); }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }

  void skip_space() {
    while (!end() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) ++at_;
  }

  enum class After { more, closed, broken };
  // After a member or item: the closing bracket, or a comma not followed by it.
  After next_or_close(char close) {
    skip_space();
    if (take(close)) return After::closed;
    if (!take(',')) return After::broken;
    skip_space();
    return peek(close) ? After::broken : After::more;
  }

  // A member's key and its colon, up to the value.
  bool key(std::string* out) {
    if (!peek('"') || !string(out)) return false;
    skip_space();
    if (!take(':')) return false;
    skip_space();
    return true;
  }

  // REQUIRES: peek('"'). Decodes into `out` (cleared first) when one is given.
  bool string(std::string* out) {
    ++at_;  // opening quote
    if (out != nullptr) out->clear();
    while (true) {
      const std::size_t run = at_;
      at_ += plain_run(text_.data() + at_, text_.data() + text_.size());
      while (!end() && static_cast<unsigned char>(text_[at_]) >= 0x80) ++at_;  // valid or not
      if (out != nullptr) out->append(text_.substr(run, at_ - run));
      if (end()) return false;
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\' && !escape(out)) return false;
    }
  }

  // One value, nested as deep as it goes: the brackets still open are kept in a string, not on
  // the call stack.
  bool skip_value() {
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

 private:
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool scalar() {
    if (end()) return false;
    switch (text_[at_]) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool digits() {
    if (end() || !is_digit(text_[at_])) return false;
    while (!end() && is_digit(text_[at_])) ++at_;
    return true;
  }

  // The grammar's number; whether it fits a double is for the reader.
  bool number() {
    take('-');
    if (take('0')) {
      if (!end() && is_digit(text_[at_])) return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool escape(std::string* out) {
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

  bool hex4(std::size_t at, char32_t& unit) const {
    if (at + 4 > text_.size()) return false;
    unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[at + i]);
      if (digit < 0) return false;
      unit = (unit << 4) | static_cast<char32_t>(digit);
    }
    return true;
  }

  bool unicode_escape(std::string* out) {
    char32_t unit = 0;
    if (!hex4(at_, unit)) return false;
    at_ += 4;
    char32_t low = 0;
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u" && hex4(at_ + 2, low) && low >= 0xDC00 &&
        low <= 0xDFFF) {
      at_ += 6;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      unit = 0xFFFD;
    }
    if (out != nullptr) append_utf8(*out, unit);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string closers_;
};

}  // namespace

bool for_each_array_item_loosely(std::string_view text, const std::function<void(ValueRange item)>& visit) {
  LooseCursor cursor(text);
  cursor.skip_space();
  if (!cursor.take('[')) return false;
  cursor.skip_space();
  if (!cursor.take(']')) {
    while (true) {
      const std::size_t begin = cursor.at();
      if (!cursor.skip_value()) return false;
      visit(ValueRange{begin, cursor.at()});
      const auto after = cursor.next_or_close(']');
      if (after == LooseCursor::After::closed) break;
      if (after == LooseCursor::After::broken) return false;
    }
  }
  cursor.skip_space();
  return cursor.end();
}

bool for_each_object_member_loosely(std::string_view text,
                                    const std::function<void(const std::string& key, ValueRange value)>& visit) {
  LooseCursor cursor(text);
  cursor.skip_space();
  if (!cursor.take('{')) return false;
  cursor.skip_space();
  if (!cursor.take('}')) {
    std::string key;
    while (true) {
      if (!cursor.key(&key)) return false;
      const std::size_t begin = cursor.at();
      if (!cursor.skip_value()) return false;
      visit(key, ValueRange{begin, cursor.at()});
      const auto after = cursor.next_or_close('}');
      if (after == LooseCursor::After::closed) break;
      if (after == LooseCursor::After::broken) return false;
    }
  }
  cursor.skip_space();
  return cursor.end();
}

std::optional<std::string> loose_string(std::string_view text) {
  LooseCursor cursor(text);
  cursor.skip_space();
  std::string out;
  if (!cursor.peek('"') || !cursor.string(&out)) return std::nullopt;
  cursor.skip_space();
  if (!cursor.end()) return std::nullopt;
  return out;
}

}  // namespace keldane::json
