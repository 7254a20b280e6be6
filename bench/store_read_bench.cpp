// A whole read of a store whose tool keeps a log of a gigabyte and never checkpoints: the first
// read, which indexes the whole log (and may give up within its bound), and a later one, which
// indexes only what was written since.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "connectors/connectors.hpp"
#include "connectors/kept_logs.hpp"
#include "connectors/store_access.hpp"

namespace keldane {
namespace {

// A store beside a log of `megabytes` in commits of a megabyte, written by a child that leaves
// the log as it is: no checkpoint, then the log kept when it closes.
class LoggedStore {
 public:
  explicit LoggedStore(int megabytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "keldane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    store_ = root_ / "store.db";
    const pid_t child = ::fork();
    if (child == 0) {
      sqlite3* db = nullptr;
      if (sqlite3_open(store_.c_str(), &db) != SQLITE_OK) ::_exit(1);
      int persist = 1;
      sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      std::string sql = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (a, b);";
      for (int i = 0; i < megabytes; ++i) sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", zeroblob(1048000));";
      ::_exit(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_close(db) == SQLITE_OK ? 0 : 2);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0) std::abort();
  }
  ~LoggedStore() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  LoggedStore(const LoggedStore&) = delete;
  LoggedStore& operator=(const LoggedStore&) = delete;

  const std::filesystem::path& store() const { return store_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path store_;
};

Result<std::int64_t> count_rows(const std::filesystem::path& store) {
  return connectors::read_store(store, [](sqlite3* db) -> Result<std::int64_t> {
    auto select = KELDANE_TRY(connectors::SqliteStatement::prepare(db, "SELECT count(*) FROM t"));
    KELDANE_TRY(select.step());
    return select.integer(0).value_or(-1);
  });
}

void read_beside_a_large_log(benchmark::State& state, bool kept) {
  const LoggedStore logged(static_cast<int>(state.range(0)));
  (void)count_rows(logged.store());
  int answered = 0;
  for (auto _ : state) {
    if (!kept) connectors::forget_log_frames(logged.store().string());
    answered += count_rows(logged.store()) ? 1 : 0;
  }
  state.counters["answered"] = benchmark::Counter(answered, benchmark::Counter::kAvgIterations);
}

void BM_FirstReadBesideALargeLog(benchmark::State& state) { read_beside_a_large_log(state, false); }
void BM_LaterReadBesideALargeLog(benchmark::State& state) { read_beside_a_large_log(state, true); }

BENCHMARK(BM_FirstReadBesideALargeLog)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LaterReadBesideALargeLog)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace keldane
