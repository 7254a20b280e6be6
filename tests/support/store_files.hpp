#pragma once

// Header-only: the bytes of a store's files, and a store as a tool and as a reader use it.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "connectors/connectors.hpp"
#include "connectors/read_only_vfs.hpp"
#include "connectors/store_stamp.hpp"
#include "support/file_bytes.hpp"

namespace keldane::test_support {

inline int exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// The values of column a of table t, as a caller reads them.
inline Result<std::vector<std::int64_t>> read_rows(const std::filesystem::path& path) {
  auto db = KELDANE_TRY(connectors::open_read_only_sqlite(path));
  auto select = KELDANE_TRY(connectors::SqliteStatement::prepare(db.get(), "SELECT a FROM t ORDER BY a"));
  std::vector<std::int64_t> values;
  while (KELDANE_TRY(select.step())) values.push_back(select.integer(0).value_or(-1));
  return values;
}

// In a tool's child: the store opened as the tool keeps it, in WAL mode with no checkpoints, and
// `rows` inserted into table t; 0, or the exit code that says which step failed.
inline int open_live_store(const std::filesystem::path& store, sqlite3** db, const std::string& rows) {
  if (sqlite3_open(store.c_str(), db) != SQLITE_OK) return 1;
  const std::string sql =
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (a); INSERT INTO t VALUES " + rows;
  return exec(*db, sql) == SQLITE_OK ? 0 : 2;
}

// Runs `sql` on the store at `store` as a tool that closes without checkpointing: what it commits
// stays in the log, and no index is left beside it. 0, or which step failed.
inline int commit_into_log(const std::filesystem::path& store, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return 1;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  const int code = exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; " + sql);
  sqlite3_close(db);
  std::error_code ignored;
  std::filesystem::remove(store.string() + "-shm", ignored);
  return code == SQLITE_OK ? 0 : 2;
}

// Runs `hook` at the start of each read transaction of a store read against its own log index
// (connectors::set_read_start_for_testing) until it goes.
struct ReadStartHook {
  explicit ReadStartHook(std::function<void(const connectors::ReadStart&)> hook) {
    connectors::set_read_start_for_testing(std::move(hook));
  }
  ~ReadStartHook() { connectors::set_read_start_for_testing(nullptr); }
  ReadStartHook(const ReadStartHook&) = delete;
  ReadStartHook& operator=(const ReadStartHook&) = delete;
};

// Runs `hook` before each read of a store's log (connectors::set_log_read_for_testing) until it goes.
struct LogReadHook {
  explicit LogReadHook(std::function<void(const connectors::LogRead&)> hook) {
    connectors::set_log_read_for_testing(std::move(hook));
  }
  ~LogReadHook() { connectors::set_log_read_for_testing(nullptr); }
  LogReadHook(const LogReadHook&) = delete;
  LogReadHook& operator=(const LogReadHook&) = delete;
};

// The whole read under way on this thread finds its time up from now on, as if its deadline had
// just passed: no clock has to be waited out.
inline void end_the_reads_time() { connectors::bound_waits_on_this_thread(std::chrono::steady_clock::now()); }

// Makes the reader see every file time, and the clock, at a tick of a century until it goes, as a
// file system that keeps times at a clock tick shows them to a write in the tick of the last one.
struct CoarseTimes {
  CoarseTimes() { connectors::set_time_tick_for_testing(std::chrono::hours(24 * 365 * 100)); }
  ~CoarseTimes() { connectors::set_time_tick_for_testing(std::chrono::nanoseconds(0)); }
  CoarseTimes(const CoarseTimes&) = delete;
  CoarseTimes& operator=(const CoarseTimes&) = delete;
};

}  // namespace keldane::test_support
