#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chat/store_wait.hpp"

// A thin layer over the SQLite C API for the chat store: one connection per operation,
// statements with bound parameters, and write transactions that take the write lock up front.
// Errors are the database's own text; callers put their prefix in front.
namespace keldane::chat::sqlite {

class Connection {
 public:
  // Opens (creating when missing) the database file read-write. The text is the database's.
  // A write waits for another writer's lock as `limits` say (see WriterWait).
  static Result<Connection> open(const std::filesystem::path& path, WaitLimits limits = {});

  sqlite3* handle() const { return db_.get(); }
  std::string error_text() const;

  // Runs a fixed batch without parameters (schema, pragmas).
  Status execute(const char* sql);

  // How a write waits for the lock from now on; the limits in force.
  void set_wait_limits(WaitLimits limits) { wait_->set_limits(limits); }
  WaitLimits wait_limits() const { return wait_->limits(); }

  // Rows changed by the most recent write statement.
  std::int64_t changes() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  Connection(sqlite3* db, std::unique_ptr<WriterWait> wait) : wait_(std::move(wait)), db_(db) {}
  friend class Statement;
  // Declared before the handle, so the handle (whose busy handler points here) goes first.
  std::unique_ptr<WriterWait> wait_;
  std::unique_ptr<sqlite3, Close> db_;
};

class Statement {
 public:
  static Result<Statement> prepare(const Connection& connection, std::string_view sql);

  // Parameters are numbered from 1.
  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::optional<std::string>& text);
  Status bind(int index, std::int64_t value);
  Status bind(int index, const std::optional<std::int64_t>& value);
  Status bind_null(int index);

  // Advances to the next row: true while a row is there, false once the statement is done.
  Result<bool> step();
  // Makes the statement ready to run again; bindings stay until rebound.
  void reset();

  // Column readers refuse a value of another storage type, and text that is not UTF-8, so a
  // damaged row fails to map instead of reading as empty. Columns are numbered from 0.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  Statement(sqlite3* db, WriterWait* wait, sqlite3_stmt* statement) : db_(db), wait_(wait), statement_(statement) {}
  Status check_bind(int rc) const;

  sqlite3* db_;
  WriterWait* wait_;
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

// A write transaction begun with BEGIN IMMEDIATE, so a writer waits for the write lock (as long
// as WriterWait allows) before it reads anything it will base its write on. Rolled back unless
// committed.
class WriteTransaction {
 public:
  static Result<WriteTransaction> begin(Connection& connection);
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();

  Status commit();

 private:
  explicit WriteTransaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

// Binds the values to parameters 1, 2, ... in order; stops at the first failure.
template <class... Values>
Status bind_all(Statement& statement, const Values&... values) {
  int index = 0;
  Status status;
  ((status = status ? statement.bind(++index, values) : status), ...);
  return status;
}

// Runs one write statement in its own write transaction; answers the number of rows changed.
template <class... Values>
Result<std::int64_t> write_once(Connection& connection, std::string_view sql, const Values&... values) {
  auto transaction = KELDANE_TRY(WriteTransaction::begin(connection));
  auto statement = KELDANE_TRY(Statement::prepare(connection, sql));
  KELDANE_TRY_STATUS(bind_all(statement, values...));
  KELDANE_TRY(statement.step());
  const std::int64_t changed = connection.changes();
  statement.reset();
  KELDANE_TRY_STATUS(transaction.commit());
  return changed;
}

}  // namespace keldane::chat::sqlite
