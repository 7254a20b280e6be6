// A tool that never checkpoints keeps a log of gigabytes. Each read of its store indexes only the
// frames written since the last read, once the frames it keeps are proven still there; every
// change below what is kept (a log restarted with new salts, a frame rewritten, a log cut short)
// is read again from the log's start, and the answer is SQLite's own reading of the files.
#include "connectors/kept_logs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/read_only_vfs.hpp"
#include "connectors/store_access.hpp"
#include "support/fixture_home.hpp"
#include "support/store_files.hpp"

namespace keldane::connectors {
namespace {

using test_support::exec;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr std::int64_t kPageSize = 4096;
constexpr std::int64_t kFrameSize = kPageSize + 24;

// A tool's store, written by a connection of its own that never checkpoints, and copied byte for
// byte to where the reader reads it, as the tool's files lie at each moment.
class LoggedStore {
 public:
  explicit LoggedStore(const test_support::FixtureHome& home)
      : tool_(home / "tool.db"), store_(home / "store.db"), oracle_(home / "oracle.db") {
    EXPECT_EQ(sqlite3_open(tool_.c_str(), &db_), SQLITE_OK);
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    EXPECT_EQ(exec(db_, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                        "CREATE TABLE t (a INTEGER, b BLOB)"),
              SQLITE_OK);
  }
  ~LoggedStore() { sqlite3_close(db_); }
  LoggedStore(const LoggedStore&) = delete;
  LoggedStore& operator=(const LoggedStore&) = delete;

  // `count` commits of one row each.
  void commit(int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(exec(db_, "INSERT INTO t VALUES (" + std::to_string(++rows_) + ", randomblob(3000))"), SQLITE_OK);
    }
  }
  void checkpoint() { EXPECT_EQ(exec(db_, "PRAGMA wal_checkpoint(RESTART)"), SQLITE_OK); }
  // The tool's files as they are now, at the reader's store.
  void lay() const {
    write_bytes(store_, read_bytes(tool_));
    write_bytes(log(), read_bytes(tool_.string() + "-wal"));
  }
  std::filesystem::path store() const { return store_; }
  std::string log() const { return store_.string() + "-wal"; }

  // What SQLite itself reads from the reader's files, recovering the log as it does.
  std::vector<std::int64_t> oracle() const {
    write_bytes(oracle_, read_bytes(store_));
    write_bytes(oracle_.string() + "-wal", read_bytes(log()));
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(oracle_.c_str(), &db), SQLITE_OK);
    std::vector<std::int64_t> values;
    sqlite3_exec(
        db, "SELECT a FROM t ORDER BY a",
        [](void* out, int, char** row, char**) {
          static_cast<std::vector<std::int64_t>*>(out)->push_back(std::stoll(row[0]));
          return 0;
        },
        &values, nullptr);
    sqlite3_close(db);
    return values;
  }

 private:
  std::filesystem::path tool_;
  std::filesystem::path store_;
  std::filesystem::path oracle_;
  sqlite3* db_ = nullptr;
  int rows_ = 0;
};

Result<std::vector<std::int64_t>> read_whole(const std::filesystem::path& store) {
  return read_store(store, [](sqlite3* db) -> Result<std::vector<std::int64_t>> {
    auto select = KELDANE_TRY(SqliteStatement::prepare(db, "SELECT a FROM t ORDER BY a"));
    std::vector<std::int64_t> values;
    while (KELDANE_TRY(select.step())) values.push_back(select.integer(0).value_or(-1));
    return values;
  });
}

// Runs `hook` before each read of a store's log until it goes.
struct LogReads {
  explicit LogReads(std::function<void(const LogRead&)> hook) { set_log_read_for_testing(std::move(hook)); }
  ~LogReads() { set_log_read_for_testing(nullptr); }
  LogReads(const LogReads&) = delete;
  LogReads& operator=(const LogReads&) = delete;
};

std::int64_t log_size(const LoggedStore& logged) { return static_cast<std::int64_t>(std::filesystem::file_size(logged.log())); }

TEST(KeptLogIndexTest, ALaterReadIndexesOnlyTheFramesWrittenSinceTheLast) {
  test_support::FixtureHome home;
  LoggedStore logged(home);
  logged.commit(40);
  logged.lay();
  ASSERT_EQ(read_whole(logged.store()), logged.oracle());
  const std::int64_t kept_end = log_size(logged);
  logged.commit(5);
  logged.lay();
  std::vector<std::int64_t> indexed_below;
  {
    LogReads reads([&](const LogRead& read) {
      // The header, and the last kept frame's header that proves the rest, are all it reads below.
      if (read.log == logged.log() && read.by_sqlite && read.size != static_cast<std::size_t>(kPageSize) &&
          read.offset > 0 && read.offset + kFrameSize < kept_end) {
        indexed_below.push_back(read.offset);
      }
    });
    EXPECT_EQ(read_whole(logged.store()), logged.oracle());
  }
  EXPECT_TRUE(indexed_below.empty()) << indexed_below.size() << " frames below the kept end read again";
}

enum class Change { Restarted, FrameRewritten, CutShort };

const char* name_of(Change change) {
  switch (change) {
    case Change::Restarted: return "a log restarted with new salts";
    case Change::FrameRewritten: return "a frame below the kept end rewritten";
    case Change::CutShort: return "a log cut short";
  }
  return "";
}

TEST(KeptLogIndexTest, FramesBelowTheKeptEndThatChangedAreReadAgain) {
  for (const Change change : {Change::Restarted, Change::FrameRewritten, Change::CutShort}) {
    SCOPED_TRACE(name_of(change));
    test_support::FixtureHome home;
    LoggedStore logged(home);
    logged.commit(30);
    logged.lay();
    ASSERT_EQ(read_whole(logged.store()), logged.oracle());
    switch (change) {
      case Change::Restarted:
        // The store takes the log's pages; the log starts over from its top, new salts in its header,
        // with fewer frames than the old one held.
        logged.checkpoint();
        logged.commit(3);
        logged.lay();
        break;
      case Change::FrameRewritten: {
        // The last commit's last frame, its header as it was: its page no longer continues the chain.
        std::string bytes = read_bytes(logged.log());
        bytes[bytes.size() - 100] = static_cast<char>(bytes[bytes.size() - 100] ^ 0x5a);
        write_bytes(logged.log(), bytes);
        break;
      }
      case Change::CutShort:
        ASSERT_EQ(::truncate(logged.log().c_str(), 32 + 20 * kFrameSize + 100), 0);
        break;
    }
    const auto oracle = logged.oracle();
    ASSERT_FALSE(oracle.empty());
    EXPECT_EQ(read_whole(logged.store()), oracle);
  }
}

// The first read of a log too large to index in its time gives up with its reason, keeping what it
// indexed; the reads after it go on from there, and one answers whole.
TEST(KeptLogIndexTest, AReadOutOfTimeKeepsItsWorkForTheNext) {
  test_support::FixtureHome home;
  LoggedStore logged(home);
  logged.commit(60);
  logged.lay();
  set_whole_read_limit_for_testing(std::chrono::milliseconds(300));
  int reads = 0;
  Result<std::vector<std::int64_t>> answer = fail(std::string("unread"));
  {
    // Each frame indexed takes 10 ms, as from a slow disk.
    LogReads slow([&](const LogRead& read) {
      if (read.log == logged.log() && read.by_sqlite && read.size == static_cast<std::size_t>(kFrameSize)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    for (; reads < 40 && !answer; ++reads) {
      answer = read_whole(logged.store());
      if (!answer) {
        EXPECT_EQ(answer.error(), kStoreReadOutOfTime);
      }
    }
  }
  set_whole_read_limit_for_testing(std::chrono::milliseconds(0));
  EXPECT_GT(reads, 1) << "the log was indexed in one read: the test shows nothing";
  EXPECT_EQ(answer, logged.oracle());
}

}  // namespace
}  // namespace keldane::connectors
