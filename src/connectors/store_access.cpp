#include "connectors/store_access.hpp"

#include <chrono>
#include <thread>

#include "connectors/read_only_vfs.hpp"

namespace keldane::connectors {

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(5);

// Debian's SQLite reads any name that begins with "file:" as a URI; a path never is one.
std::string plain_name(const std::filesystem::path& path) {
  std::string name = path.string();
  if (name.starts_with("file:")) name = "./" + name;
  return name;
}

}  // namespace

int open_store(const std::filesystem::path& database, sqlite3** db) {
  return sqlite3_open_v2(plain_name(database).c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                         read_only_vfs_name());
}

Status settle_store_connection(sqlite3* db) {
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return fail(std::string(sqlite3_errmsg(db)));
  }
  // The cache size reads the schema, which may meet a store changing under it.
  const int code = KELDANE_TRY(read_retrying(db, [db] {
    return sqlite3_exec(db, "PRAGMA query_only = 1; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -256", nullptr,
                        nullptr, nullptr);
  }));
  if (code != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db)));
  return {};
}

bool store_changed_while_read(sqlite3* db, int code) {
  return (code & 0xff) == SQLITE_BUSY && sqlite3_extended_errcode(db) == SQLITE_BUSY_SNAPSHOT;
}

void pause_before_read_attempt(int attempt) { std::this_thread::sleep_for(kRetryPause * (attempt - 1)); }

}  // namespace keldane::connectors
