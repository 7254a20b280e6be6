#include "control_board/task_rank.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace keldane::control_board {
namespace {

// Values of every storage class, which SQLite orders by itself; the C++ order must agree with it,
// or a board's read could stop before a row it should keep.
TEST(SqlOrderValueTest, OrdersAsSqliteOrdersByTheSameColumn) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(db.get(),
                         "CREATE TABLE t (v);"
                         "INSERT INTO t VALUES (NULL), (3), (-2), (2.5), (9223372036854775807), (9.3e18), "
                         "('b'), ('a'), ('ab'), (char(233)), (''), "
                         "(CAST('b' AS BLOB)), (CAST('a' AS BLOB)), (CAST('ab' AS BLOB)), (X'FF'), (X'');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto query = connectors::SqliteStatement::prepare(db.get(), "SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(query);
  std::vector<SqlOrderValue> in_sqlite_order;
  while (true) {
    auto step = query->step();
    ASSERT_TRUE(step) << step.error();
    if (!*step) break;
    in_sqlite_order.push_back(SqlOrderValue::of(*query, 0));
  }
  ASSERT_EQ(in_sqlite_order.size(), 16u);
  for (std::size_t i = 0; i + 1 < in_sqlite_order.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(in_sqlite_order[i], in_sqlite_order[i + 1]);
  }
}

}  // namespace
}  // namespace keldane::control_board
