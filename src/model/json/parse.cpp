#include "model/json/parse.hpp"

#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "model/json/string_scan.hpp"
#include "model/json/utf8.hpp"

namespace keldane::json {

namespace {

// When from_chars reports a float out of range, tells whether it was too large rather than too
// small: the decimal exponent of its first significant digit decides. REQUIRES: a JSON number.
bool overflows(std::string_view number) {
  std::size_t at = number[0] == '-' ? 1 : 0;
  const std::size_t mantissa_end = number.find_first_of("eE", at);
  const std::string_view mantissa = number.substr(at, mantissa_end - at);
  const long long integer_digits = static_cast<long long>(
      mantissa.find('.') == std::string_view::npos ? mantissa.size() : mantissa.find('.'));
  long long magnitude = 0;
  long long index = 0;
  for (const char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') {
      magnitude = integer_digits - 1 - index;
      break;
    }
    ++index;
  }
  long long exponent = 0;
  if (mantissa_end != std::string_view::npos) {
    std::size_t e = mantissa_end + 1;
    bool exponent_negative = false;
    if (number[e] == '+' || number[e] == '-') exponent_negative = number[e++] == '-';
    for (; e < number.size(); ++e) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[e] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// Builds elements without clearing their bytes first: Node and Member initialize each member
// themselves, and the value-initialization that emplace_back() asks for would zero them as well.
template <class T>
struct UnclearedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnclearedAllocator<U>;
  };
  UnclearedAllocator() = default;
  template <class U>
  explicit UnclearedAllocator(const UnclearedAllocator<U>&) {}

  template <class U>
  void construct(U* at) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using Gathered = std::vector<T, UnclearedAllocator<T>>;

// Members and items gather in one list per depth and move into their container once it closes,
// so each container is allocated once at its final size. The lists stay with the thread between
// documents, so small documents allocate nothing for them.
struct GatherLists {
  std::vector<Gathered<Member>> members;
  std::vector<Gathered<Node>> items;

  // Empties the lists after a document. What a very long or very deep document grew is given
  // back, so a thread keeps a few hundred kilobytes at most.
  void reset() {
    constexpr std::size_t kKeptDepths = 16;
    constexpr std::size_t kKeptCapacity = 128;
    if (members.size() > kKeptDepths) members.resize(kKeptDepths);
    if (items.size() > kKeptDepths) items.resize(kKeptDepths);
    for (auto& list : members) {
      list.clear();
      if (list.capacity() > kKeptCapacity) Gathered<Member>().swap(list);
    }
    for (auto& list : items) {
      list.clear();
      if (list.capacity() > kKeptCapacity) Gathered<Node>().swap(list);
    }
  }
};

GatherLists& thread_gather_lists() {
  thread_local GatherLists lists;
  return lists;
}

class Parser {
 public:
  Parser(std::string_view text, GatherLists& lists, std::size_t max_values)
      : text_(text), max_values_(max_values), members_(lists.members), items_(lists.items) {}

  Result<Node> run() {
    skip_space();
    Node node;
    if (!parse_value(node, 0)) return fail(error_);
    skip_space();
    if (at_ < text_.size()) {
      error_at("trailing characters", at_);
      return fail(error_);
    }
    return node;
  }

 private:
  bool error_at(std::string_view message, std::size_t offset) {
    error_ = std::string(message) + position_suffix(counted_position(offset));
    return false;
  }

  // Counts the characters before `offset` one by one: errors may point back into an escape or a
  // number, or past bytes not yet stepped over. REQUIRES: `offset` lies on the current line
  // (strings and numbers never span lines).
  Position counted_position(std::size_t offset) const {
    std::uint32_t column = 1;
    for (std::size_t i = line_start_; i < offset && i < text_.size(); ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    return Position{.line = line_, .column = column};
  }

  // Where the next byte stands. Every byte before it on this line has been stepped over, and
  // UTF-8 continuation bytes occur only in strings, which count them.
  Position position_here() const {
    return Position{.line = line_, .column = static_cast<std::uint32_t>(at_ - line_start_ - continuations_ + 1)};
  }

  void skip_space() {
    // Compact text has no white space at all.
    if (at_ < text_.size() && static_cast<unsigned char>(text_[at_]) > ' ') return;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n') {
        ++line_;
        line_start_ = at_ + 1;
        continuations_ = 0;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++at_;
    }
  }

  bool end() const { return at_ >= text_.size(); }

  bool parse_value(Node& node, int depth) {
    if (end()) return error_at("unexpected end of input", at_);
    if (values_ == max_values_) return error_at("too many values", at_);
    ++values_;
    node.position = position_here();
    switch (text_[at_]) {
      case '{': return parse_object(node, depth);
      case '[': return parse_array(node, depth);
      case '"':
        node.kind = Node::Kind::string;
        return parse_string(node.text);
      case 't': return parse_literal(node, "true", Node::Kind::boolean, true);
      case 'f': return parse_literal(node, "false", Node::Kind::boolean, false);
      case 'n': return parse_literal(node, "null", Node::Kind::null, false);
      default:
        if (text_[at_] == '-' || is_digit(text_[at_])) return parse_number(node);
        return error_at("expected value", at_);
    }
  }

  bool parse_literal(Node& node, std::string_view word, Node::Kind kind, bool value) {
    if (text_.substr(at_, word.size()) != word) {
      if (text_.size() - at_ < word.size() && word.starts_with(text_.substr(at_))) {
        return error_at("unexpected end of input", text_.size());
      }
      return error_at("expected value", at_);
    }
    at_ += word.size();
    node.kind = kind;
    node.boolean = value;
    return true;
  }

  bool enter(int depth) {
    if (depth >= kMaxNesting) return error_at("nesting limit exceeded", at_);
    ++at_;
    skip_space();
    return true;
  }

  // Elements are parsed in place in their depth's list: a nested container only touches deeper
  // lists, and growing the outer list keeps each list's elements where they are.
  template <class Element>
  Gathered<Element>& gathered(std::vector<Gathered<Element>>& lists, int depth) {
    const auto level = static_cast<std::size_t>(depth);
    if (lists.size() <= level) lists.resize(level + 1);
    return lists[level];
  }

  template <class Element>
  static void move_gathered(Gathered<Element>& from, std::vector<Element>& to) {
    to.assign(std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
  }

  bool parse_object(Node& node, int depth) {
    node.kind = Node::Kind::object;
    if (!enter(depth)) return false;
    if (!end() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    while (true) {
      if (end()) return error_at("unexpected end of input", at_);
      if (text_[at_] != '"') return error_at("key must be a string", at_);
      Member& member = gathered(members_, depth).emplace_back();
      member.key_position = position_here();
      if (!parse_string(member.key)) return false;
      skip_space();
      if (end()) return error_at("unexpected end of input", at_);
      if (text_[at_] != ':') return error_at("expected `:`", at_);
      ++at_;
      skip_space();
      if (!parse_value(member.value, depth + 1)) return false;
      skip_space();
      if (end()) return error_at("unexpected end of input", at_);
      if (text_[at_] == '}') {
        ++at_;
        move_gathered(members_[static_cast<std::size_t>(depth)], node.members);
        return true;
      }
      if (text_[at_] != ',') return error_at("expected `,` or `}`", at_);
      ++at_;
      skip_space();
      if (!end() && text_[at_] == '}') return error_at("trailing comma", at_);
    }
  }

  bool parse_array(Node& node, int depth) {
    node.kind = Node::Kind::array;
    if (!enter(depth)) return false;
    if (!end() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    while (true) {
      Node& item = gathered(items_, depth).emplace_back();
      if (!parse_value(item, depth + 1)) return false;
      skip_space();
      if (end()) return error_at("unexpected end of input", at_);
      if (text_[at_] == ']') {
        ++at_;
        move_gathered(items_[static_cast<std::size_t>(depth)], node.items);
        return true;
      }
      if (text_[at_] != ',') return error_at("expected `,` or `]`", at_);
      ++at_;
      skip_space();
      if (!end() && text_[at_] == ']') return error_at("trailing comma", at_);
    }
  }

  bool parse_hex4(std::size_t at, char32_t& out) {
    if (at + 4 > text_.size()) return error_at("unexpected end of input", text_.size());
    out = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[at + i]);
      if (digit < 0) return error_at("invalid escape", at + i);
      out = (out << 4) | static_cast<char32_t>(digit);
    }
    return true;
  }

  bool parse_string(std::string& out) {
    ++at_;  // opening quote
    const char* const data = text_.data();
    // Plain bytes and valid UTF-8 are copied in one piece, up to the closing quote or an escape.
    std::size_t run = at_;
    while (true) {
      at_ += plain_run(data + at_, data + text_.size());
      if (end()) return error_at("unexpected end of input", at_);
      const auto byte = static_cast<unsigned char>(data[at_]);
      if (byte == '"') {
        out.append(data + run, at_ - run);
        ++at_;
        return true;
      }
      if (byte >= 0x80) {
        const Utf8Step step = next_utf8(text_, at_);
        if (!step.valid) return error_at("invalid UTF-8 in string", at_);
        continuations_ += step.length - 1;
        at_ += step.length;
        continue;
      }
      if (byte < 0x20) return error_at("control character found in string", at_);
      out.append(data + run, at_ - run);
      if (!parse_escape(out)) return false;
      run = at_;
    }
  }

  bool parse_escape(std::string& out) {
    const std::size_t start = at_;
    ++at_;
    if (end()) return error_at("unexpected end of input", at_);
    const char c = text_[at_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return error_at("invalid escape", start);
    }
    char32_t unit = 0;
    if (!parse_hex4(at_, unit)) return false;
    at_ += 4;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return error_at("lone surrogate in string", start);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (text_.substr(at_, 2) != "\\u") return error_at("lone surrogate in string", start);
      char32_t low = 0;
      if (!parse_hex4(at_ + 2, low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error_at("lone surrogate in string", start);
      at_ += 6;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  bool digits() {
    if (end() || !is_digit(text_[at_])) {
      return end() ? error_at("unexpected end of input", at_) : error_at("invalid number", at_);
    }
    while (!end() && is_digit(text_[at_])) ++at_;
    return true;
  }

  bool parse_number(Node& node) {
    const std::size_t start = at_;
    const bool negative = text_[at_] == '-';
    if (negative) ++at_;
    if (end()) return error_at("unexpected end of input", at_);
    if (text_[at_] == '0') {
      ++at_;
      if (!end() && is_digit(text_[at_])) return error_at("invalid number", at_);
    } else if (!digits()) {
      return false;
    }
    bool is_float = false;
    if (!end() && text_[at_] == '.') {
      ++at_;
      is_float = true;
      if (!digits()) return false;
    }
    if (!end() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      is_float = true;
      if (!end() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    const std::string_view number = text_.substr(start, at_ - start);
    const char* first = number.data();
    const char* last = number.data() + number.size();

    if (!is_float) {
      node.kind = Node::Kind::integer;
      node.negative = negative;
      const auto result = negative ? std::from_chars(first, last, node.signed_integer)
                                   : std::from_chars(first, last, node.unsigned_integer);
      // "-0" stays a float so that its sign survives.
      if (result.ec == std::errc() && !(negative && node.signed_integer == 0)) return true;
      node.negative = false;
      node.signed_integer = 0;
      node.unsigned_integer = 0;
      // Integers beyond 64 bits are read as floats, like any other number too large for its kind.
    }
    node.kind = Node::Kind::floating;
    const auto result = std::from_chars(first, last, node.number);
    if (result.ec == std::errc::result_out_of_range) {
      if (overflows(number)) return error_at("number out of range", start);
      node.number = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc()) {
      return error_at("invalid number", start);
    }
    return true;
  }

  std::string_view text_;
  std::size_t max_values_;
  std::size_t values_ = 0;
  std::size_t at_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  // UTF-8 continuation bytes stepped over since the line's start.
  std::size_t continuations_ = 0;
  std::vector<Gathered<Member>>& members_;
  std::vector<Gathered<Node>>& items_;
  std::string error_;
};

}  // namespace

std::string position_suffix(const Position& position) {
  return " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

Result<Node> parse(std::string_view text) { return parse(text, std::numeric_limits<std::size_t>::max()); }

Result<Node> parse(std::string_view text, std::size_t max_values) {
  // Emptied on every way out, a failed allocation included, so the next document starts clean.
  struct Reset {
    GatherLists& lists;
    ~Reset() { lists.reset(); }
  } reset{thread_gather_lists()};
  return Parser(text, reset.lists, max_values).run();
}

}  // namespace keldane::json
