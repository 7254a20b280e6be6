#include "usage/find_json.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "model/json/parse.hpp"
#include "model/json/strict_cursor.hpp"

namespace keldane::usage::transport {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// As the tools' own JSON readers take a number: a whole number in 64 bits stays an integer
// (unsigned when not negative), anything else is a double.
json::Value number_value(std::string_view token) {
  if (token.find_first_of(".eE") == std::string_view::npos) {
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (token.front() == '-') {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return json::Value(value);
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return json::Value(value);
    }
  }
  return json::Value(std::strtod(std::string(token).c_str(), nullptr));
}

}  // namespace

JsonValueFinder::JsonValueFinder(ValueTest test) : test_(std::move(test)) {}

void JsonValueFinder::read(std::string_view text) {
  // A token never runs over a line feed (a string may not hold one raw), so whole lines hold
  // whole tokens and nothing read has to be read again when more comes.
  const auto newline = text.rfind('\n');
  if (newline == std::string_view::npos) return;
  read_up_to(text, newline + 1);
}

void JsonValueFinder::finish(std::string_view text) {
  read_up_to(text, text.size());
  if (!stack_.empty() && !answer_) settle();
}

void JsonValueFinder::read_up_to(std::string_view text, std::size_t end) {
  while (pos_ < end && !answer_) {
    if (stack_.empty()) {
      const auto brace = text.substr(0, end).find('{', pos_);
      if (brace == std::string_view::npos) {
        pos_ = end;
        return;
      }
      pos_ = brace;
      start_candidate();
      continue;
    }
    while (pos_ < end && is_space(text[pos_])) ++pos_;
    if (pos_ == end) return;
    // A fault leaves pos_ on the byte that broke the grammar: the search goes on from there.
    if (!step(text, end)) settle();
  }
}

void JsonValueFinder::start_candidate() {
  root_ = json::Value::object();
  stack_.push_back({&root_, {}});
  expect_ = Expect::key_or_close;
  candidate_passed_ = false;
  ++pos_;
}

bool JsonValueFinder::step(std::string_view text, std::size_t end) {
  const char c = text[pos_];
  switch (expect_) {
    case Expect::key_or_close:
      if (c == '}') {
        ++pos_;
        close();
        return true;
      }
      [[fallthrough]];
    case Expect::key: {
      if (c != '"') return false;
      json::StrictCursor cursor(text.substr(pos_, end - pos_));
      const bool read = cursor.string(&stack_.back().key);
      pos_ += cursor.at();
      expect_ = Expect::colon;
      return read;
    }
    case Expect::colon:
      if (c != ':') return false;
      ++pos_;
      expect_ = Expect::value;
      return true;
    case Expect::value_or_close:
      if (c == ']') {
        ++pos_;
        close();
        return true;
      }
      [[fallthrough]];
    case Expect::value:
      return value(text, end);
    case Expect::comma_or_close: {
      const bool object = stack_.back().container->is_object();
      if (c == ',') {
        ++pos_;
        expect_ = object ? Expect::key : Expect::value;
        return true;
      }
      if (c != (object ? '}' : ']')) return false;
      ++pos_;
      close();
      return true;
    }
  }
  return false;
}

bool JsonValueFinder::value(std::string_view text, std::size_t end) {
  const char c = text[pos_];
  if (c == '{') return open(json::Value::object(), Expect::key_or_close);
  if (c == '[') return open(json::Value::array(), Expect::value_or_close);
  json::StrictCursor cursor(text.substr(pos_, end - pos_));
  json::Value scalar;
  bool read = false;
  if (c == '"') {
    std::string decoded;
    read = cursor.string(&decoded);
    scalar = std::move(decoded);
  } else if (c == 't' || c == 'f') {
    read = cursor.literal(c == 't' ? "true" : "false");
    scalar = c == 't';
  } else if (c == 'n') {
    read = cursor.literal("null");
  } else {
    // Every other first byte is a number's or none; the cursor's number check is its whole value.
    read = cursor.skip_value(0);
    if (read) scalar = number_value(text.substr(pos_, cursor.at()));
  }
  pos_ += cursor.at();
  if (!read) return false;
  place(std::move(scalar));
  expect_ = Expect::comma_or_close;
  return true;
}

json::Value& JsonValueFinder::place(json::Value value) {
  Frame& frame = stack_.back();
  if (frame.container->is_array()) {
    frame.container->push_back(std::move(value));
    return frame.container->back();
  }
  // A key given twice keeps its first place and its last value, as a reader of the reply sees it.
  json::Value& slot = (*frame.container)[frame.key];
  slot = std::move(value);
  return slot;
}

bool JsonValueFinder::open(json::Value container, Expect next) {
  if (stack_.size() >= static_cast<std::size_t>(json::kMaxNesting)) return false;
  // Only the innermost open container ever grows, so the ones below it stay where they are.
  json::Value& placed = place(std::move(container));
  stack_.push_back({&placed, {}});
  expect_ = next;
  ++pos_;
  return true;
}

void JsonValueFinder::close() {
  const json::Value* closed = stack_.back().container;
  stack_.pop_back();
  if (closed->is_object() && test_(*closed)) {
    candidate_passed_ = true;
    found_ = true;
  }
  if (stack_.empty()) {
    settle();
  } else {
    expect_ = Expect::comma_or_close;
  }
}

void JsonValueFinder::settle() {
  if (candidate_passed_) {
    if (const json::Value* first = first_passing(root_, 0)) answer_ = *first;
  }
  stack_.clear();
  root_ = json::Value();
}

// Pre-order, which is the text order of the objects' opening braces. The containers still open
// (a candidate that broke off) are passed through but never tested: they were not read whole.
const json::Value* JsonValueFinder::first_passing(const json::Value& value, int depth) const {
  const auto level = static_cast<std::size_t>(depth);
  const bool open = level < stack_.size() && stack_[level].container == &value;
  if (value.is_object()) {
    if (!open && test_(value)) return &value;
    for (const auto& member : value.items()) {
      if (const json::Value* found = first_passing(member.value(), depth + 1)) return found;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (const json::Value* found = first_passing(item, depth + 1)) return found;
    }
  }
  return nullptr;
}

std::optional<json::Value> find_json_value(std::string_view text, const ValueTest& test) {
  JsonValueFinder finder(test);
  finder.finish(text);
  return finder.answer();
}

bool has_usage_reply_id(const json::Value& value) {
  if (!value.is_object()) return false;
  const auto id = value.find("id");
  if (id == value.end()) return false;
  if (!id->is_number_integer()) return false;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>() == 2;
  return id->get<std::int64_t>() == 2;
}

}  // namespace keldane::usage::transport
