#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldane::json {

// Line and column (both from 1; the column counts characters, not bytes) where a value or key starts.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

struct Member;

// A parsed document as the strict reader sees it: object members in document order with duplicates
// kept, integers apart from floats, and where each value stood in the text.
struct Node {
  enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  // An integer is in `signed_integer` when negative, else in `unsigned_integer`.
  bool negative = false;
  std::int64_t signed_integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0.0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
  // Absent for nodes built from a value rather than parsed from text.
  std::optional<Position> position;

  bool is_null() const { return kind == Kind::null; }
  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  bool is_string() const { return kind == Kind::string; }

  // The last member with this key (the one a plain JSON value would keep), or null.
  const Node* find(std::string_view key) const;
};

struct Member {
  std::string key;
  std::optional<Position> key_position;
  Node value;
};

}  // namespace keldane::json
