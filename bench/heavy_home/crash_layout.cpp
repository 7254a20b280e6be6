#include "crash_layout.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "child_run.hpp"

namespace keldane::heavy_home {

namespace fs = std::filesystem;

std::vector<fs::path> sqlite_stores(const fs::path& folder) {
  std::vector<fs::path> stores;
  std::error_code error;
  const fs::path own_data = folder / ".local/share/keldane";
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // The app's own stores are not a tool's: they are never left as after a crash.
    if (it->path() == own_data) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(error)) continue;
    char header[16] = {};
    std::ifstream(it->path(), std::ios::binary).read(header, sizeof header);
    if (std::memcmp(header, "SQLite format 3", 16) == 0) stores.push_back(it->path());
  }
  return stores;
}

bool leave_as_after_a_crash(const std::vector<fs::path>& stores, int log_kib) {
  // A table filled in one transaction and dropped in the next: the log then holds the filled
  // pages, and the store's rows stay as they were.
  const std::string pad = log_kib <= 0
      ? "BEGIN; CREATE TABLE bench_crash_pad (a); DROP TABLE bench_crash_pad; COMMIT;"
      : "CREATE TABLE bench_crash_pad (a);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(log_kib) +
        ") INSERT INTO bench_crash_pad SELECT randomblob(900) FROM n;"
        "DROP TABLE bench_crash_pad;";
  return in_forked_child([&] {
    for (const auto& store : stores) {
      sqlite3* db = nullptr;
      if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
      const std::string script = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + pad;
      if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
    }
    ::_exit(0);  // no close: as a crash leaves them
  });
}

bool close_cleanly(const std::vector<fs::path>& stores) {
  return in_forked_child([&] {
    for (const auto& store : stores) {
      sqlite3* db = nullptr;
      if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
      if (sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
      sqlite3_close(db);
    }
    return 0;
  });
}

}  // namespace keldane::heavy_home
