// A full scan of one large store through the tools' reader (the read-only VFS) next to SQLite's
// own unix VFS on the same files: with the rows in the store alone, with a large log beside it
// (no -shm, as a tool killed mid-run leaves it), and with a log holding many frames of a rolled-back
// transaction past its last commit. Four ways through the reader: a whole read, as the sources
// read (checked once at its end); that whole read where the store's times are too close to tell a
// change (every page it read is read again at its end); one statement outside a whole read (checked
// after each page); and that statement where the times are too close (checked after each page
// without leaning on times). Each line gives medians of --runs scans. Run by hand (never
// by ctest), on a quiet machine:
//   build/<preset>/bench/keldane_full_scan_bench [--megabytes 300] [--log-megabytes 100]
//     [--frames-past-commit 10000] [--runs 5]
// The stores are generated once under bench/out/full_scan (not in git).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/store_access.hpp"
#include "connectors/store_stamp.hpp"

namespace {

namespace fs = std::filesystem;

void check(int code, sqlite3* db, const char* what) {
  if (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

// About `megabytes` of rows of about 1 KB each, every one in the store file, no log.
void generate_store(const fs::path& store, int megabytes) {
  sqlite3* db = nullptr;
  check(sqlite3_open(store.c_str(), &db), db, "open");
  exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b BLOB);");
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(megabytes * 1000) + ") INSERT INTO t SELECT i, printf('row %d of the scan', i), "
               "randomblob(950) FROM n; PRAGMA wal_checkpoint(TRUNCATE);");
  sqlite3_close(db);
}

// The same store with about `megabytes` of updated rows only in its log, and no -shm.
void generate_logged(const fs::path& from, const fs::path& store, int megabytes) {
  fs::copy_file(from, store, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  check(sqlite3_open(store.c_str(), &db), db, "open");
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  exec(db, "PRAGMA wal_autocheckpoint=0; UPDATE t SET b = randomblob(950) WHERE id % 1000 < " +
               std::to_string(std::max(1, megabytes * 1000 / 300)));
  sqlite3_close(db);
  fs::remove(store.string() + "-shm");
}

// The same store whose log holds one commit and, past it, about `frames` frames of a transaction
// that spilled into the log and rolled back, and no -shm: every read walks them.
void generate_rolled_back(const fs::path& from, const fs::path& store, int frames) {
  fs::copy_file(from, store, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  check(sqlite3_open(store.c_str(), &db), db, "open");
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Four rows of about 1 KB to a page: a cache of a few pages spills each page as it is written.
  exec(db, "PRAGMA wal_autocheckpoint=0; UPDATE t SET b = randomblob(950) WHERE id = 1; PRAGMA cache_size = 8;"
           "BEGIN; UPDATE t SET b = randomblob(950) WHERE id <= " + std::to_string(frames * 4) + "; ROLLBACK;");
  sqlite3_close(db);
  fs::remove(store.string() + "-shm");
}

// SQLITE_DONE once every row is read, else the failing code.
int scan(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, "SELECT id, a, b FROM t", -1, &statement, nullptr);
  if (code != SQLITE_OK) return code;
  std::uint64_t sum = 0;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    sum += static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
    sum += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, 1));
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 2));
    if (blob != nullptr) sum += blob[0];
  }
  sqlite3_finalize(statement);
  if (sum == 0) std::fprintf(stderr, "no rows\n");
  return code;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One statement on a connection of the reader's, outside a whole read.
double statement_through_reader(const fs::path& store) {
  const auto start = std::chrono::steady_clock::now();
  auto db = keldane::connectors::open_read_only_sqlite(store);
  if (!db) give_up("open: " + db.error());
  check(scan(db->get()), db->get(), "scan");
  return seconds_since(start);
}

// Every page of the statement above checked without leaning on the store's times, as where they lie
// within a file system's tick of now.
double statement_with_times_too_close(const fs::path& store) {
  keldane::connectors::set_time_tick_for_testing(std::chrono::hours(24 * 365 * 100));
  const double took = statement_through_reader(store);
  keldane::connectors::set_time_tick_for_testing(std::chrono::nanoseconds(0));
  return took;
}

// The same statement as a source reads a store: a whole read.
double whole_read(const fs::path& store) {
  const auto start = std::chrono::steady_clock::now();
  const auto done = keldane::connectors::read_store_whole(store, [](sqlite3* db) -> keldane::Status {
    const int code = scan(db);
    if (code != SQLITE_DONE) return keldane::fail(sqlite3_errmsg(db));
    return {};
  });
  if (!done) give_up("whole read: " + done.error());
  return seconds_since(start);
}

// The whole read where the store's times are too close to tell a change: it proves at its end that
// every page it read is still as it was (the read set), instead of leaning on the times.
double whole_read_with_times_too_close(const fs::path& store) {
  keldane::connectors::set_time_tick_for_testing(std::chrono::hours(24 * 365 * 100));
  const double took = whole_read(store);
  keldane::connectors::set_time_tick_for_testing(std::chrono::nanoseconds(0));
  return took;
}

double plain(const fs::path& store) {
  const auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr), db, "open");
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  check(scan(db), db, "scan");
  sqlite3_close(db);
  const double took = seconds_since(start);
  fs::remove(store.string() + "-shm");  // the next run finds the layout as it was
  return took;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = 300;
  int log_megabytes = 100;
  int runs = 5;
  int frames_past_commit = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--megabytes") megabytes = value;
    if (flag == "--log-megabytes") log_megabytes = value;
    if (flag == "--runs") runs = value;
    if (flag == "--frames-past-commit") frames_past_commit = value;
  }
  const fs::path folder = fs::path(KELDANE_BENCH_OUT_DIR) / "full_scan";
  fs::create_directories(folder);
  const fs::path store = folder / ("store-" + std::to_string(megabytes) + ".sqlite");
  const fs::path logged = folder / ("logged-" + std::to_string(megabytes) + "-" + std::to_string(log_megabytes) + ".sqlite");
  if (!fs::exists(store)) generate_store(store, megabytes);
  if (!fs::exists(logged) || !fs::exists(logged.string() + "-wal")) generate_logged(store, logged, log_megabytes);
  const fs::path rolled_back = folder / ("rolled-back-" + std::to_string(megabytes) + "-" +
                                         std::to_string(frames_past_commit) + ".sqlite");
  if (!fs::exists(rolled_back) || !fs::exists(rolled_back.string() + "-wal")) {
    generate_rolled_back(store, rolled_back, frames_past_commit);
  }

  struct Way {
    const char* name;
    double (*run)(const fs::path&);
  };
  const Way ways[] = {{"whole read", whole_read},
                      {"whole read, times too close", whole_read_with_times_too_close},
                      {"statement", statement_through_reader},
                      {"statement, times too close", statement_with_times_too_close}};
  std::printf("%-8s %8s %7s  %-28s %8s %9s %6s\n", "layout", "store MB", "log MB", "through the reader", "ours s",
              "sqlite3 s", "ratio");
  // Past a commit, where the times cannot tell, every page of a statement walks the log's frames
  // there: that way is left out of that layout.
  struct Layout {
    const char* name;
    fs::path path;
    std::size_t ways;
  };
  for (const auto& [name, path, way_count] : {Layout{"no -wal", store, std::size(ways)},
                                              Layout{"-wal", logged, std::size(ways)},
                                              Layout{"past commit", rolled_back, 3}}) {
    std::error_code error;
    const auto log_size = fs::file_size(path.string() + "-wal", error);
    for (std::size_t way = 0; way < way_count; ++way) (void)ways[way].run(path);  // warm the page cache
    (void)plain(path);
    // SQLite's own VFS, run as root, gives the log its store's owner on every open, which moves the
    // log's change time: the reader's scans begin once that lies well behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::vector<std::vector<double>> our_times(way_count);
    for (int run = 0; run < runs; ++run) {
      for (std::size_t way = 0; way < way_count; ++way) our_times[way].push_back(ways[way].run(path));
    }
    std::vector<double> plain_times;
    for (int run = 0; run < runs; ++run) plain_times.push_back(plain(path));
    const double b = median(plain_times);
    for (std::size_t way = 0; way < way_count; ++way) {
      const double a = median(our_times[way]);
      std::printf("%-8s %8.0f %7.0f  %-28s %8.3f %9.3f %6.2f\n", name, fs::file_size(path) / 1e6,
                  error ? 0.0 : log_size / 1e6, ways[way].name, a, b, a / b);
    }
  }
  return 0;
}
