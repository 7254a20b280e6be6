// Whole reads beside a tool that writes as fast as it can, on a file system that keeps file times
// in whole seconds (ext4 made with 128-byte inodes; ext3, FAT and many network mounts do the same):
// a checkpoint in the second of the read leaves every time as it was, so only what the read itself
// read can show it. Every committed state of the tool's store has meta.gen equal to every t.v.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/store_access.hpp"
#include "support/file_bytes.hpp"
#include "support/fixture_home.hpp"
#include "support/forked_child.hpp"
#include "support/store_files.hpp"
#include "support/temp_dir.hpp"

namespace keldane::connectors {
namespace {

using test_support::exec;
using test_support::report;

constexpr int kRows = 600;

// How the tool writes between commits; each commit sets meta.gen and every t.v to the next number.
enum class Tool {
  ExclusivePassiveCheckpoints,     // exclusive locking, a PASSIVE checkpoint after each commit
  ExclusiveSpillRolledBack,        // exclusive, a large transaction spilled into the log and rolled back
  NormalIndexRemovedAndReopened,   // normal locking, -shm removed and the store reopened
  IndexRemovedOpenClosePerCommit,  // -shm removed, the store opened and closed for each commit
  ExclusiveJournalSizeLimit,       // journal_size_limit, exclusive
};

struct Cell {
  std::string_view name;
  Tool tool;
};

constexpr Cell kCells[] = {
    {"exclusive locking, PASSIVE checkpoint after each commit", Tool::ExclusivePassiveCheckpoints},
    {"exclusive, a spilled transaction rolled back between commits", Tool::ExclusiveSpillRolledBack},
    {"normal locking, -shm removed and the store reopened between commits", Tool::NormalIndexRemovedAndReopened},
    {"-shm removed, open and close per commit", Tool::IndexRemovedOpenClosePerCommit},
    {"journal_size_limit, exclusive", Tool::ExclusiveJournalSizeLimit},
};

// A loop-mounted ext4 with 128-byte inodes, which keep whole seconds; empty where it cannot be had.
class WholeSecondFileSystem {
 public:
  WholeSecondFileSystem() {
    if (::geteuid() != 0) {
      reason_ = "mounting a file system needs root";
      return;
    }
    image_ = scratch_.path() / "image";
    mount_point_ = scratch_.path() / "mounted";
    std::filesystem::create_directories(mount_point_);
    const std::string make = "truncate -s 96M '" + image_.string() + "' && mkfs.ext4 -q -F -I 128 '" +
                             image_.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      reason_ = "mkfs.ext4 is not there or failed";
      return;
    }
    const std::string mount = "mount -o loop '" + image_.string() + "' '" + mount_point_.string() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) {
      reason_ = "this machine allows no loop mount";
      return;
    }
    mounted_ = true;
    const auto probe = mount_point_ / "probe";
    test_support::write_bytes(probe, "x");
    struct stat info {};
    if (::stat(probe.c_str(), &info) != 0 || info.st_mtim.tv_nsec != 0) reason_ = "the file system keeps finer times";
  }
  ~WholeSecondFileSystem() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  WholeSecondFileSystem(const WholeSecondFileSystem&) = delete;
  WholeSecondFileSystem& operator=(const WholeSecondFileSystem&) = delete;

  // Why the file system cannot be had; empty when it is there.
  const std::string& unavailable() const { return reason_; }
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  keldane::testing::TempDir scratch_;
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
  std::string reason_;
};

constexpr std::string_view kCommit =
    "BEGIN IMMEDIATE; UPDATE meta SET gen = gen + 1; UPDATE t SET v = (SELECT gen FROM meta); COMMIT;";

sqlite3* open_tool(const std::filesystem::path& store, Tool tool) {
  sqlite3* db = nullptr;
  if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return nullptr;
  const bool exclusive = tool == Tool::ExclusivePassiveCheckpoints || tool == Tool::ExclusiveSpillRolledBack ||
                         tool == Tool::ExclusiveJournalSizeLimit;
  std::string setup = "PRAGMA busy_timeout = 5000;";
  if (exclusive) setup += "PRAGMA locking_mode = EXCLUSIVE;";
  setup += "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;";
  if (tool == Tool::ExclusiveJournalSizeLimit) setup += "PRAGMA journal_size_limit = 0;";
  if (exec(db, setup) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// In the tool's child: commits without end, as `tool` does; reports 'r' after its first commit.
int write_without_end(const std::filesystem::path& store, Tool tool, int ready) {
  const std::string commit(kCommit);
  const std::string shm = store.string() + "-shm";
  sqlite3* db = open_tool(store, tool);
  if (db == nullptr) return 1;
  for (std::uint64_t round = 0;; ++round) {
    if (exec(db, commit) != SQLITE_OK) continue;  // a reader held the lock a moment
    if (round == 0) report(ready, 'r');
    switch (tool) {
      case Tool::ExclusivePassiveCheckpoints:
      case Tool::ExclusiveJournalSizeLimit:
        exec(db, "PRAGMA wal_checkpoint(PASSIVE);");
        break;
      case Tool::ExclusiveSpillRolledBack:
        exec(db, "PRAGMA wal_checkpoint(PASSIVE); PRAGMA cache_size = 2; BEGIN;"
                 "UPDATE t SET pad = randomblob(200), v = -1; UPDATE meta SET gen = -1; ROLLBACK;"
                 "PRAGMA cache_size = 2000;");
        break;
      case Tool::NormalIndexRemovedAndReopened:
        exec(db, "PRAGMA wal_checkpoint(PASSIVE);");
        ::unlink(shm.c_str());
        sqlite3_close(db);
        db = open_tool(store, tool);
        if (db == nullptr) return 2;
        break;
      case Tool::IndexRemovedOpenClosePerCommit:
        sqlite3_close(db);
        ::unlink(shm.c_str());
        db = open_tool(store, tool);
        if (db == nullptr) return 2;
        break;
    }
  }
}

struct Tally {
  std::atomic<int> whole{0};
  std::atomic<int> refused{0};
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  std::atomic<std::int64_t> slowest_ms{0};
};

// One whole read of meta.gen and every t.v, as a source reads its store.
void read_once(const std::filesystem::path& store, Tally& tally) {
  struct State {
    std::int64_t gen = 0, count = 0, low = 0, high = 0;
  };
  const auto started = std::chrono::steady_clock::now();
  const auto read = read_store(store, [](sqlite3* db) -> Result<State> {
    State state;
    auto meta = KELDANE_TRY(SqliteStatement::prepare(db, "SELECT gen FROM meta"));
    if (!KELDANE_TRY(meta.step())) return fail("no meta row");
    state.gen = meta.integer(0).value_or(-2);
    auto rows = KELDANE_TRY(SqliteStatement::prepare(db, "SELECT count(*), min(v), max(v) FROM t"));
    if (!KELDANE_TRY(rows.step())) return fail("no count");
    state.count = rows.integer(0).value_or(-1);
    state.low = rows.integer(1).value_or(-1);
    state.high = rows.integer(2).value_or(-1);
    return state;
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::int64_t slowest = tally.slowest_ms.load();
  while (took.count() > slowest && !tally.slowest_ms.compare_exchange_weak(slowest, took.count())) {
  }
  if (!read) {
    (whole_read_given_up(read.error()) ? tally.refused : tally.failed)++;
    if (!whole_read_given_up(read.error())) ADD_FAILURE() << read.error();
    return;
  }
  const bool whole = read->count == kRows && read->low == read->gen && read->high == read->gen;
  (whole ? tally.whole : tally.torn)++;
  if (!whole) {
    ADD_FAILURE() << "torn: gen " << read->gen << ", " << read->count << " rows from " << read->low << " to "
                  << read->high;
  }
}

// Seconds per cell: a few, so that the suite stays fast; a soak sets more.
std::chrono::milliseconds cell_length() {
  const char* seconds = std::getenv("KELDANE_LIVE_CELL_SECONDS");
  if (seconds != nullptr && std::atoi(seconds) > 0) return std::chrono::seconds(std::atoi(seconds));
  return std::chrono::milliseconds(2500);
}

TEST(WholeSecondLiveTest, NoWholeReadBesideALiveToolIsTornWhereTimesKeepWholeSeconds) {
  const WholeSecondFileSystem file_system;
  if (!file_system.unavailable().empty()) GTEST_SKIP() << file_system.unavailable();
  for (const Cell& cell : kCells) {
    SCOPED_TRACE(cell.name);
    const auto store = file_system.path() / (std::to_string(static_cast<int>(cell.tool)) + ".sqlite");
    test_support::run_sql(store, "PRAGMA journal_mode = WAL; CREATE TABLE meta (gen INTEGER); INSERT INTO meta VALUES (0);"
                                 "CREATE TABLE t (v INTEGER, pad BLOB);"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                     std::to_string(kRows) + ") INSERT INTO t SELECT 0, randomblob(200) FROM n;");
    test_support::ForkedChild tool([&](int ready, int) { return write_without_end(store, cell.tool, ready); });
    ASSERT_EQ(tool.wait_ready(), 'r');
    Tally tally;
    const auto until = std::chrono::steady_clock::now() + cell_length();
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) read_once(store, tally);
      });
    }
    for (auto& reader : readers) reader.join();
    tool.kill();
    std::printf("[ cell ] %s: %d whole, %d refused, %d torn, %d failed; slowest %lld ms\n",
                std::string(cell.name).c_str(), tally.whole.load(), tally.refused.load(), tally.torn.load(),
                tally.failed.load(), static_cast<long long>(tally.slowest_ms.load()));
    EXPECT_EQ(tally.torn.load(), 0);
    EXPECT_EQ(tally.failed.load(), 0);
    EXPECT_GT(tally.whole.load(), 0) << "no read was answered";
    // Every read within the bound of a whole read, with room for a slow machine's scheduling.
    EXPECT_LT(tally.slowest_ms.load(), 3500);
  }
}

}  // namespace
}  // namespace keldane::connectors
