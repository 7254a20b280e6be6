#pragma once

// Where a Kanban task stands in the order the boards are kept in: highest priority, then newest
// creation, then id, as each board's query orders its rows, and across boards the board read first.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "connectors/connectors.hpp"

namespace keldane::control_board {

// A column value as SQLite's ORDER BY compares it (binary collation): NULL first, then numbers by
// value, then text by its bytes, then blobs by their bytes. Comparing in C++
// exactly as the query does lets a board's read stop at the first row that cannot be kept.
class SqlOrderValue {
 public:
  static SqlOrderValue of(const connectors::SqliteStatement& row, int column);

  std::weak_ordering operator<=>(const SqlOrderValue& other) const;
  bool operator==(const SqlOrderValue& other) const { return (*this <=> other) == 0; }

 private:
  enum class Class { null, number, text, blob };

  Class class_ = Class::null;
  bool integral_ = false;
  std::int64_t integer_ = 0;
  double real_ = 0;
  std::string bytes_;  // of a text or a blob
};

struct TaskRank {
  SqlOrderValue priority;
  SqlOrderValue created_at;
  SqlOrderValue id;
  std::size_t board = 0;  // place of the board in reading order
  std::size_t row = 0;    // place of the row in its board's query
};

// Priority descending, creation descending, id ascending, then the board and the row read first.
bool comes_before(const TaskRank& a, const TaskRank& b);

}  // namespace keldane::control_board
