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
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    char header[16] = {};
    std::ifstream(it->path(), std::ios::binary).read(header, sizeof header);
    if (std::memcmp(header, "SQLite format 3", 16) == 0) stores.push_back(it->path());
  }
  return stores;
}

bool leave_as_after_a_crash(const std::vector<fs::path>& stores) {
  return in_forked_child([&] {
    for (const auto& store : stores) {
      sqlite3* db = nullptr;
      if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
      if (sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                       "BEGIN; CREATE TABLE bench_crash_pad (a); DROP TABLE bench_crash_pad; COMMIT;",
                       nullptr, nullptr, nullptr) != SQLITE_OK) {
        return 2;
      }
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
