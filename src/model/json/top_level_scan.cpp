#include "model/json/top_level_scan.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "model/json/parse.hpp"
#include "model/json/utf8.hpp"

namespace keldane::json {

namespace {

bool ends_plain_run(unsigned char byte) { return byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80; }

// The first offset at or after `at` whose byte ends a run of plain string bytes; sixteen bytes at
// a time, as string values make up nearly all of a transcript line.
std::size_t plain_run_end(std::string_view text, std::size_t at) {
  if constexpr (std::endian::native == std::endian::little) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    for (; at + 16 <= text.size(); at += 16) {
      Bytes chunk;
      std::memcpy(&chunk, text.data() + at, 16);
      const Bytes hits = (chunk == '"') | (chunk == '\\') | (chunk < 0x20) | (chunk >= 0x80);
      std::uint64_t halves[2];
      std::memcpy(halves, &hits, 16);
      if (halves[0] != 0) return at + static_cast<std::size_t>(std::countr_zero(halves[0]) / 8);
      if (halves[1] != 0) return at + 8 + static_cast<std::size_t>(std::countr_zero(halves[1]) / 8);
    }
  }
  while (at < text.size() && !ends_plain_run(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts exactly what the strict parser accepts; nothing is kept except the chosen strings.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool object_with(std::span<const std::string_view> keys, std::span<std::optional<std::string>> values) {
    for (auto& value : values) value.reset();
    std::vector<bool> seen(keys.size(), false);
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (!take('}')) {
      std::string key;
      while (true) {
        if (!peek('"')) return false;
        key.clear();
        if (!string(&key)) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
        std::size_t chosen = 0;
        while (chosen < keys.size() && keys[chosen] != key) ++chosen;
        if (chosen == keys.size()) {
          if (!value(1)) return false;
        } else {
          if (seen[chosen]) return false;
          seen[chosen] = true;
          if (peek('"')) {
            values[chosen].emplace();
            if (!string(&*values[chosen])) return false;
          } else if (!literal("null")) {
            return false;
          }
        }
        skip_space();
        if (take('}')) break;
        if (!take(',')) return false;
        skip_space();
        if (peek('}')) return false;
      }
    }
    skip_space();
    return at_ == text_.size();
  }

 private:
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(int depth) {
    if (depth >= kMaxNesting) return false;
    ++at_;
    skip_space();
    if (take('}')) return true;
    while (true) {
      if (!peek('"') || !string(nullptr)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return false;
      skip_space();
      if (peek('}')) return false;
    }
  }

  bool array(int depth) {
    if (depth >= kMaxNesting) return false;
    ++at_;
    skip_space();
    if (take(']')) return true;
    while (true) {
      if (!value(depth + 1)) return false;
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_space();
      if (peek(']')) return false;
    }
  }

  // Decodes into `out` when it is given, else only checks.
  bool string(std::string* out) {
    ++at_;  // opening quote
    while (true) {
      const std::size_t run = at_;
      at_ = plain_run_end(text_, at_);
      if (out != nullptr) out->append(text_.substr(run, at_ - run));
      if (at_ >= text_.size()) return false;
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

  bool escape(std::string* out) {
    ++at_;  // backslash
    if (at_ >= text_.size()) return false;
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

  bool unicode_escape(std::string* out) {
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

  bool digits() {
    if (at_ >= text_.size() || !is_digit(text_[at_])) return false;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return true;
  }

  bool number() {
    const std::size_t start = at_;
    take('-');
    if (take('0')) {
      if (at_ < text_.size() && is_digit(text_[at_])) return false;
    } else if (!digits()) {
      return false;
    }
    bool plain_integer = true;
    if (take('.')) {
      plain_integer = false;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      plain_integer = false;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    // Only a float too large for a double is refused; the strict parser alone decides that.
    const std::string_view number = text_.substr(start, at_ - start);
    if (plain_integer && number.size() <= 19) return true;
    double ignored = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), ignored);
    if (result.ec == std::errc()) return true;
    return parse(number).has_value();
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool scan_top_level_strings(std::string_view text, std::span<const std::string_view> keys,
                            std::span<std::optional<std::string>> values) {
  return Scanner(text).object_with(keys, values);
}

}  // namespace keldane::json
