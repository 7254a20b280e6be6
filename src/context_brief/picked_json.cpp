#include "context_brief/picked_json.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "model/json/parse.hpp"
#include "model/json/utf8.hpp"

namespace keldane::context_brief {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ends_plain_run(unsigned char byte) { return byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80; }

// The first offset at or after `at` whose byte ends a run of plain string bytes, sixteen bytes at a
// time: string values are nearly all of a transcript.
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

// Walks the text once. Kept values are cut out whole and handed to `json::parse`, after they
// have been checked in place (where the nesting depth is known).
class Picker {
 public:
  explicit Picker(std::string_view text) : text_(text) {}

  std::optional<json::Node> run(const Pick& pick) {
    json::Node root;
    skip_space();
    if (!keep(root, &pick, 0)) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return root;
  }

 private:
  bool end() const { return at_ >= text_.size(); }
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

  // `pick` null keeps the whole value.
  bool keep(json::Node& out, const Pick* pick, int depth) {
    if (pick != nullptr && peek('{')) return picked_object(out, *pick, depth);
    if (pick != nullptr && peek('[')) return picked_array(out, *pick, depth);
    const std::size_t start = at_;
    if (!skip(depth)) return false;
    auto whole = json::parse(text_.substr(start, at_ - start));
    if (!whole) return false;
    out = std::move(*whole);
    out.position.reset();
    return true;
  }

  bool picked_object(json::Node& out, const Pick& pick, int depth) {
    out.kind = json::Node::Kind::object;
    if (!enter(depth)) return false;
    if (take('}')) return true;
    while (true) {
      if (!peek('"') || !string(&key_)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      const PickedMember* wanted = nullptr;
      for (const PickedMember& member : pick.members) {
        if (member.key == key_) wanted = &member;
      }
      if (wanted == nullptr) {
        if (!skip(depth + 1)) return false;
      } else {
        json::Member& member = out.members.emplace_back();
        member.key = key_;
        if (!keep(member.value, wanted->pick, depth + 1)) return false;
      }
      const After after = next_or_close('}');
      if (after != After::more) return after == After::closed;
    }
  }

  bool picked_array(json::Node& out, const Pick& pick, int depth) {
    out.kind = json::Node::Kind::array;
    if (!enter(depth)) return false;
    if (take(']')) return true;
    while (true) {
      if (pick.items == nullptr) {
        if (!skip(depth + 1)) return false;
      } else if (!keep(out.items.emplace_back(), pick.items, depth + 1)) {
        return false;
      }
      const After after = next_or_close(']');
      if (after != After::more) return after == After::closed;
    }
  }

  bool skip(int depth) {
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

  bool skip_object(int depth) {
    if (!enter(depth)) return false;
    if (take('}')) return true;
    while (true) {
      if (!peek('"') || !string(nullptr)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (!skip(depth + 1)) return false;
      const After after = next_or_close('}');
      if (after != After::more) return after == After::closed;
    }
  }

  bool skip_array(int depth) {
    if (!enter(depth)) return false;
    if (take(']')) return true;
    while (true) {
      if (!skip(depth + 1)) return false;
      const After after = next_or_close(']');
      if (after != After::more) return after == After::closed;
    }
  }

  // Past the opening bracket; refuses what the strict parser refuses for depth.
  bool enter(int depth) {
    if (depth >= json::kMaxNesting) return false;
    ++at_;
    skip_space();
    return true;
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

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Checks a string and decodes it into `out` when one is given.
  bool string(std::string* out) {
    ++at_;  // opening quote
    if (out != nullptr) out->clear();
    while (true) {
      const std::size_t run = at_;
      at_ = plain_run_end(text_, at_);
      if (out != nullptr) out->append(text_.substr(run, at_ - run));
      if (end()) return false;
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte >= 0x80) {
        const json::Utf8Step step = json::next_utf8(text_, at_);
        if (!step.valid) return false;
        if (out != nullptr) out->append(text_.substr(at_, step.length));
        at_ += step.length;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string* out) {
    ++at_;  // backslash
    if (end()) return false;
    const char c = text_[at_++];
    if (c == 'u') return unicode_escape(out);
    char decoded = 0;
    switch (c) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      default: return false;
    }
    if (out != nullptr) out->push_back(decoded);
    return true;
  }

  bool hex4(std::size_t at, char32_t& unit) const {
    if (at + 4 > text_.size()) return false;
    unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text_[at + i];
      if (!is_hex_digit(c)) return false;
      const int digit = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      unit = (unit << 4) | static_cast<char32_t>(digit);
    }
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

  static void append_utf8(std::string& out, char32_t cp) {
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

  bool digits() {
    if (end() || !is_digit(text_[at_])) return false;
    while (!end() && is_digit(text_[at_])) ++at_;
    return true;
  }

  bool number() {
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
    // The grammar holds; only a float too large for a double is refused, and the strict parser
    // alone decides that edge.
    const std::string_view number = text_.substr(start, at_ - start);
    if (plain_integer && number.size() <= 19) return true;
    double ignored = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), ignored).ec == std::errc()) return true;
    return json::parse(number).has_value();
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string key_;
};

}  // namespace

std::optional<json::Node> parse_picked(std::string_view text, const Pick& pick) { return Picker(text).run(pick); }

}  // namespace keldane::context_brief
