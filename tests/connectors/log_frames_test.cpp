#include "connectors/log_frames.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "support/file_bytes.hpp"
#include "support/store_files.hpp"
#include "support/temp_dir.hpp"

namespace keldane::connectors {
namespace {

using test_support::exec;

std::uint32_t big_endian_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A log as SQLite leaves it: one commit, then a transaction that spilled into the log and rolled
// back; and the same log once the writer committed a shorter transaction over those frames.
struct Logs {
  std::string rolled_back;
  std::string committed_over;
  std::uint32_t last_commit = 0;  // the frame the first commit ends at, as an index built then holds
  std::size_t frame_size = 0;
};

Logs logs_of_a_writer() {
  const keldane::testing::TempDir folder;
  const auto store = folder.path() / "store.sqlite";
  sqlite3* db = nullptr;
  Logs logs;
  EXPECT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (a, b);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                     "INSERT INTO t SELECT i, randomblob(900) FROM n;"),
            SQLITE_OK);
  const std::string log = store.string() + "-wal";
  logs.frame_size = big_endian_at(test_support::read_bytes(log), 8) + 24;
  logs.last_commit = static_cast<std::uint32_t>((test_support::read_bytes(log).size() - 32) / logs.frame_size);
  EXPECT_EQ(exec(db, "PRAGMA cache_size = 2; BEGIN; UPDATE t SET b = randomblob(900); ROLLBACK;"), SQLITE_OK);
  logs.rolled_back = test_support::read_bytes(log);
  EXPECT_EQ(exec(db, "PRAGMA cache_size = 2000; UPDATE t SET a = a + 1 WHERE a = 1;"), SQLITE_OK);
  logs.committed_over = test_support::read_bytes(log);
  sqlite3_close(db);
  return logs;
}

PastIndex walk(const std::string& log, std::uint32_t last_frame) {
  std::array<unsigned char, kLogHeaderSize> header{};
  std::memcpy(header.data(), log.data(), header.size());
  const LogReader read = [&log](void* buffer, std::size_t size, off_t offset) -> ssize_t {
    if (static_cast<std::size_t>(offset) >= log.size()) return 0;
    const std::size_t count = std::min(size, log.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, log.data() + offset, count);
    return static_cast<ssize_t>(count);
  };
  return commit_past_index(read, header, last_frame);
}

// Only a frame SQLite would take as a commit past the index counts: the log's salts and a
// checksum that continues the chain from the index's last frame. Frames rolled back, a commit
// whose page or salts were damaged, and a header SQLite would not take hold none.
TEST(LogFramesTest, FindsOnlyACommitSQLiteWouldReadPastTheIndex) {
  const Logs logs = logs_of_a_writer();
  ASSERT_GT(logs.rolled_back.size(), 32 + (logs.last_commit + 10) * logs.frame_size) << "the rollback spilled";
  ASSERT_EQ(logs.committed_over.size(), logs.rolled_back.size()) << "the commit was written over the spill";
  // The first frame past the last commit: the shorter commit's one frame, there.
  const std::size_t past = 32 + logs.last_commit * logs.frame_size;
  const auto damaged = [&](std::size_t at) {
    std::string log = logs.committed_over;
    log[at] = static_cast<char>(log[at] ^ 0x01);
    return log;
  };
  struct Case {
    std::string_view name;
    std::string log;
    std::uint32_t last_frame;
    PastIndex found;
  };
  const Case cases[] = {
      {"frames rolled back past the index", logs.rolled_back, logs.last_commit, PastIndex::NoCommit},
      {"an index built before the first commit", logs.rolled_back, 0, PastIndex::Commit},
      {"an index one frame short of the commit", logs.rolled_back, logs.last_commit - 1, PastIndex::Commit},
      {"a commit written over the rolled-back frames", logs.committed_over, logs.last_commit, PastIndex::Commit},
      {"an index that holds that commit", logs.committed_over, logs.last_commit + 1, PastIndex::NoCommit},
      {"that commit with a byte of its page damaged", damaged(past + 24 + 100), logs.last_commit, PastIndex::NoCommit},
      {"that commit with other salts", damaged(past + 8), logs.last_commit, PastIndex::NoCommit},
      {"a header whose checksum is wrong", damaged(12), 0, PastIndex::NoCommit},
      {"a log cut before the frames past the index", logs.committed_over.substr(0, past), logs.last_commit,
       PastIndex::NoCommit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk(c.log, c.last_frame), c.found) << c.name;
  }

  std::array<unsigned char, kLogHeaderSize> header{};
  std::memcpy(header.data(), logs.committed_over.data(), header.size());
  const LogReader failing = [](void*, std::size_t, off_t) -> ssize_t { return -1; };
  EXPECT_EQ(commit_past_index(failing, header, logs.last_commit), PastIndex::Unreadable);
}

}  // namespace
}  // namespace keldane::connectors
