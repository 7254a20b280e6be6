#include "connectors/read_only_vfs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sqlite3.h>
#include <stddef.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/store_access.hpp"
#include "connectors/store_stamp.hpp"
#include "connectors/wal_index.hpp"
#include "support/fixture_home.hpp"
#include "support/forked_child.hpp"
#include "support/store_files.hpp"

namespace keldane::connectors {
namespace {

using test_support::FixtureHome;
using test_support::commit_into_log;
using test_support::exec;
using test_support::open_live_store;
using test_support::read_bytes;
using test_support::read_rows;
using test_support::write_bytes;

// Rewrites the file's bytes in place, as a writer does: same inode, no truncation.
void overwrite_in_place(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Runs `sql` on a fresh store at `scratch` in WAL mode without checkpoints, and gives its main
// file and its log as they are before it closes.
std::pair<std::string, std::string> logged_files(const std::filesystem::path& scratch, const std::string& sql) {
  sqlite3* writer = nullptr;
  EXPECT_EQ(sqlite3_open(scratch.c_str(), &writer), SQLITE_OK);
  EXPECT_EQ(exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; " + sql), SQLITE_OK);
  std::pair files{read_bytes(scratch), read_bytes(scratch.string() + "-wal")};
  sqlite3_close(writer);
  std::filesystem::remove(scratch);
  std::filesystem::remove(scratch.string() + "-wal");
  std::filesystem::remove(scratch.string() + "-shm");
  return files;
}

using Child = test_support::ForkedChild;
using test_support::report;

// Holds the -shm's dead-man byte as a live tool's connection does, from another process.
int hold_index(const std::filesystem::path& index, int ready) {
  const int fd = ::open(index.c_str(), O_RDWR);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 128;
  lock.l_len = 1;
  if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) return 1;
  report(ready, 'r');
  for (;;) ::pause();
}

constexpr std::string_view kThreeRows = "CREATE TABLE t (a); INSERT INTO t VALUES (1), (2), (3);";

// A tool's first open leaves its -shm shorter than one region until its first read grows it. A
// read meanwhile, for every size below one region, reads the rows and never dies (a read that
// took a missing region for memory died by SIGSEGV).
TEST(ReadOnlyVfsTest, ALiveIndexShorterThanARegionIsReadWithoutCrashing) {
  for (const off_t size : {off_t{0}, off_t{3}, off_t{16384}, off_t{32767}}) {
    FixtureHome home;
    const auto store = home.make_dir(".codex") / "state_5.sqlite";
    const auto [database, log] = logged_files(home / "scratch.sqlite", std::string(kThreeRows));
    write_bytes(store, database);
    write_bytes(store.string() + "-wal", log);
    write_bytes(store.string() + "-shm", std::string(static_cast<std::size_t>(size), '\0'));
    Child holder([&](int ready, int) { return hold_index(store.string() + "-shm", ready); });
    ASSERT_EQ(holder.wait_ready(), 'r') << size;

    Child reader([&](int, int) {
      auto rows = read_rows(store);
      return rows && *rows == std::vector<std::int64_t>{1, 2, 3} ? 0 : 1;
    });
    EXPECT_EQ(reader.wait_end(), 0) << "a -shm of " << size << " bytes held by a live tool (" << 128 + SIGSEGV
                                    << " is SIGSEGV)";
  }
}

// SQLite takes any success of xShmMap, SQLITE_READONLY included, as memory it may read and write:
// a region of a live index that the tool has not grown yet is never answered that way.
TEST(ReadOnlyVfsTest, ARegionOfALiveIndexNotThereYetIsNeverSuccessWithoutMemory) {
  FixtureHome home;
  const auto store = home.make_dir(".hermes") / "state.db";
  write_bytes(store, "");
  write_bytes(store.string() + "-shm", std::string(32768, '\0'));
  Child holder([&](int ready, int) { return hold_index(store.string() + "-shm", ready); });
  ASSERT_EQ(holder.wait_ready(), 'r');
  for (const bool extend : {false, true}) {
    WalIndex index;
    void volatile* region = nullptr;
    ASSERT_EQ(index.map(store.string(), true, 0, 32768, extend, &region), SQLITE_OK);
    ASSERT_EQ(index.kind(), WalIndex::Kind::Shared);
    EXPECT_NE(region, nullptr);
    region = nullptr;
    const int code = index.map(store.string(), true, 1, 32768, extend, &region);
    EXPECT_TRUE(region != nullptr || (code != SQLITE_OK && (code & 0xff) != SQLITE_READONLY))
        << "extend " << extend << ": code " << code << " with no region";
  }
}

// Makes this process die by SIGSYS at any open that asks for writing, creating or truncating.
void forbid_opens_for_writing() {
  std::vector<sock_filter> filter;
  auto trap_open = [&](long number, int flags) {
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 3));
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(offsetof(seccomp_data, args) + 8 * flags)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_WRONLY | O_RDWR | O_CREAT | O_TRUNC, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  };
  trap_open(SYS_openat, 2);
#ifdef SYS_open
  trap_open(SYS_open, 1);
#endif
  filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(SYS_openat2), 0, 1));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ::_exit(90);
  }
}

// Files in a folder closed after being open for writing, even by another process.
class ClosedAfterWriting {
 public:
  explicit ClosedAfterWriting(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE);
  }
  ~ClosedAfterWriting() { ::close(fd_); }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) {
        const auto* event = reinterpret_cast<inotify_event*>(at);
        found.emplace_back(event->len > 0 ? event->name : "");
      }
    }
    return found;
  }

 private:
  int fd_;
};

// A tool killed mid-run leaves its log and a stale -shm that nobody holds: the read finds that out
// without opening anything for writing (a stale index held open, even for a moment, looks live to
// a tool starting then). With a live tool, the read still shares its index: while it reads, the
// tool cannot restart its log under it.
TEST(ReadOnlyVfsTest, OpensTheToolsIndexForWritingOnlyWhenALiveToolHoldsIt) {
  FixtureHome home;
  const auto folder = home.make_dir(".codex");
  {
    const auto store = folder / "state_5.sqlite";
    sqlite3* writer = nullptr;
    const auto scratch = home / "scratch.sqlite";
    ASSERT_EQ(sqlite3_open(scratch.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; " + std::string(kThreeRows)), SQLITE_OK);
    write_bytes(store, read_bytes(scratch));
    write_bytes(store.string() + "-wal", read_bytes(scratch.string() + "-wal"));
    write_bytes(store.string() + "-shm", read_bytes(scratch.string() + "-shm"));
    sqlite3_close(writer);

    const ClosedAfterWriting watch(folder);
    Child reader([&](int, int) {
      forbid_opens_for_writing();
      auto rows = read_rows(store);
      return rows && *rows == std::vector<std::int64_t>{1, 2, 3} ? 0 : 1;
    });
    EXPECT_EQ(reader.wait_end(), 0) << "the crash layout (" << 128 + SIGSYS << " is an open for writing)";
    EXPECT_EQ(watch.names(), std::vector<std::string>{});
  }

  const auto live = folder / "logs_2.sqlite";
  Child tool([&](int ready, int orders) {
    sqlite3* db = nullptr;
    if (const int failed = open_live_store(live, &db, "(1), (2), (3)")) return failed;
    report(ready, 'r');
    char order = 0;
    while (::read(orders, &order, 1) == 1) {
      sqlite3_stmt* checkpoint = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &checkpoint, nullptr) != SQLITE_OK ||
          sqlite3_step(checkpoint) != SQLITE_ROW) {
        return 3;
      }
      report(ready, sqlite3_column_int(checkpoint, 0) == 1 ? 'b' : 'c');  // blocked, or checkpointed
      sqlite3_finalize(checkpoint);
    }
    return 0;
  });
  ASSERT_EQ(tool.wait_ready(), 'r');
  auto db = open_read_only_sqlite(live);
  ASSERT_TRUE(db) << db.error();
  ASSERT_EQ(exec(db->get(), "BEGIN"), SQLITE_OK);
  auto count = SqliteStatement::prepare(db->get(), "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count) << count.error();
  auto row = count->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(count->integer(0), 3);
  tool.order('c');
  EXPECT_EQ(tool.wait_ready(), 'b') << "the tool restarted its log under a reader of its shared index";
}

// A private index reads the log as it was when it was built. A page read after a change to the file
// it came from fails (the statement, having returned rows, is not stepped again); a row from the
// new bytes never comes out. A log restarted in place at the same size differs only in its header.
TEST(ReadOnlyVfsTest, AReadAfterTheFileItReadChangedFails) {
  // 300 rows of 900 bytes each, over about 75 pages: stepping through them reads page after page.
  const auto rows_of = [](char letter) {
    return "CREATE TABLE t (a, v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
           "INSERT INTO t SELECT i, replace(hex(zeroblob(450)), '00', '" +
           std::string(1, letter) + std::string(1, letter) + "') FROM n;";
  };
  struct Case {
    std::string_view name;
    bool in_log;  // the rows are in the log, else checkpointed into the store with no log
  };
  for (const Case& c : {Case{"the store rewritten in place", false}, Case{"the log restarted in place", true}}) {
    FixtureHome home;
    const auto store = home.make_dir(".hermes") / "state.db";
    std::pair<std::string, std::string> before;
    std::pair<std::string, std::string> after;
    if (c.in_log) {
      before = logged_files(home / "scratch.sqlite", rows_of('A'));
      after = logged_files(home / "scratch.sqlite", rows_of('B'));
    } else {
      before = logged_files(home / "scratch.sqlite", rows_of('A') + "PRAGMA wal_checkpoint(TRUNCATE);");
      after = logged_files(home / "scratch.sqlite", rows_of('B') + "PRAGMA wal_checkpoint(TRUNCATE);");
    }
    ASSERT_EQ(before.first.size(), after.first.size()) << c.name;
    ASSERT_EQ(before.second.size(), after.second.size()) << c.name;
    write_bytes(store, before.first);
    if (c.in_log) write_bytes(store.string() + "-wal", before.second);

    auto db = open_read_only_sqlite(store);
    ASSERT_TRUE(db) << c.name << ": " << db.error();
    auto select = SqliteStatement::prepare(db->get(), "SELECT v FROM t");  // rowid order: page by page
    ASSERT_TRUE(select) << c.name << ": " << select.error();
    auto first = select->step();
    ASSERT_TRUE(first && *first) << c.name;
    ASSERT_EQ(select->text(0).value_or("").substr(0, 2), "AA") << c.name;
    if (c.in_log) {
      overwrite_in_place(store.string() + "-wal", after.second);
    } else {
      overwrite_in_place(store, after.first);
    }

    int rows = 1;
    Result<bool> stepped = true;
    while ((stepped = select->step()) && *stepped) {
      ++rows;
      ASSERT_EQ(select->text(0).value_or("").substr(0, 2), "AA") << c.name << ": row " << rows << " is torn";
    }
    ASSERT_FALSE(stepped) << c.name << ": all " << rows << " rows read through the change";
    EXPECT_EQ(stepped.error(), kStoreChangedWhileRead) << c.name;
  }
}

// Another user's store the user may read is read: the open without O_NOATIME (which only the
// file's owner may ask for) is the kernel's answer EPERM.
TEST(ReadOnlyVfsTest, ReadsAStoreAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  FixtureHome home;
  const auto folder = home.make_dir(".hermes");
  const auto store = folder / "state.db";
  const auto [database, log] = logged_files(home / "scratch.sqlite", std::string(kThreeRows));
  write_bytes(store, database);
  write_bytes(store.string() + "-wal", log);
  for (const auto& path : {home.path(), folder}) std::filesystem::permissions(path, std::filesystem::perms(0755));
  for (const auto& path : {store, std::filesystem::path(store.string() + "-wal")}) {
    std::filesystem::permissions(path, std::filesystem::perms(0644));
  }
  Child reader([&](int, int) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 2;
    if (::access(store.c_str(), R_OK) != 0) return 3;  // a folder above the home is closed to others
    auto rows = read_rows(store);
    return rows && *rows == std::vector<std::int64_t>{1, 2, 3} ? 0 : 1;
  });
  const int end = reader.wait_end();
  if (end == 3) GTEST_SKIP() << "the fixture home cannot be reached by another user";
  EXPECT_EQ(end, 0);
}

// A live tool's index describes the log the tool writes. A log renamed over the -wal path alone
// (a restored backup, a synced copy) is another file: reading its frames through the tool's index
// would answer rows that no state of the store held.
TEST(ReadOnlyVfsTest, ALogRenamedOverALiveToolsLogIsNeverReadThroughItsIndex) {
  FixtureHome home;
  const auto store = home.make_dir(".codex") / "state_5.sqlite";
  Child tool([&](int ready, int) {
    sqlite3* db = nullptr;
    if (const int failed = open_live_store(store, &db, "(1), (2), (3)")) return failed;
    report(ready, 'r');
    for (;;) ::pause();
  });
  ASSERT_EQ(tool.wait_ready(), 'r');
  const auto other = home / "other.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(open_live_store(other, &db, "(7), (8), (9)"), 0);
    ASSERT_EQ(std::filesystem::file_size(other.string() + "-wal"), std::filesystem::file_size(store.string() + "-wal"));
    std::filesystem::copy_file(other.string() + "-wal", home / "renamed-wal");
    sqlite3_close(db);
  }
  auto before = read_rows(store);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, (std::vector<std::int64_t>{1, 2, 3}));

  std::filesystem::rename(home / "renamed-wal", store.string() + "-wal");
  auto after = read_rows(store);
  if (after) {
    EXPECT_EQ(*after, (std::vector<std::int64_t>{1, 2, 3})) << "read another log's frames through the tool's index";
  } else {
    EXPECT_EQ(after.error(), kStoreChangedWhileRead);
  }
}

// SQLite takes an empty log for none and reads the store beside it as a rollback-journal store,
// which only its lock keeps whole: the read waits for a tool in the middle of a transaction to
// commit, and reads its rows, rather than read the store without the lock while the tool writes.
TEST(ReadOnlyVfsTest, ARollbackStoreBesideAnEmptyLogIsReadUnderItsLock) {
  FixtureHome home;
  const auto store = home.make_dir(".hermes") / "state.db";
  test_support::run_sql(store, std::string(kThreeRows));
  write_bytes(store.string() + "-wal", "");
  Child tool([&](int ready, int orders) {
    sqlite3* db = nullptr;
    if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
    if (exec(db, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (4), (5);") != SQLITE_OK) return 2;
    report(ready, 'r');
    char order = 0;
    if (::read(orders, &order, 1) != 1) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exec(db, "COMMIT") == SQLITE_OK ? 0 : 4;
  });
  ASSERT_EQ(tool.wait_ready(), 'r');
  // The tool commits a moment after the read first tries the lock.
  std::once_flag first_lock;
  set_before_lock_for_testing([&] { std::call_once(first_lock, [&] { tool.order('c'); }); });
  const auto rows = read_rows(store);
  set_before_lock_for_testing(nullptr);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(tool.wait_exit(), 0);
}

// A store whose header says write-ahead in its write version byte alone is read by SQLite as a
// rollback-journal store, as is one that its tool switched out of write-ahead mode after the read
// took its lock: a read that cannot have the lock, its tool holding it in the middle of a
// transaction that spilled pages into the store, finds the store locked, as SQLite's own read
// would, rather than answer rows of no commit; once the tool commits, the read answers the commit.
TEST(ReadOnlyVfsTest, AStoreReadAsARollbackStoreIsNeverReadWithoutItsLock) {
  FixtureHome home;
  const auto store = home.make_dir(".hermes") / "state.db";
  test_support::run_sql(store, "CREATE TABLE t (a, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 200) INSERT INTO t SELECT i, randomblob(1000) FROM n;");
  std::string header = read_bytes(store).substr(0, 20);
  header[18] = 2;
  overwrite_in_place(store, header);
  Child tool([&](int ready, int orders) {
    sqlite3* db = nullptr;
    if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
    // A cache of two pages writes the transaction's pages into the store as it goes.
    if (exec(db, "PRAGMA cache_size = 2; BEGIN EXCLUSIVE; UPDATE t SET a = a + 1000;") != SQLITE_OK) return 2;
    report(ready, 'r');
    char order = 0;
    if (::read(orders, &order, 1) != 1) return 3;
    return exec(db, "COMMIT") == SQLITE_OK ? 0 : 4;
  });
  ASSERT_EQ(tool.wait_ready(), 'r');
  const auto whole_rows = [&]() -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> values;
    KELDANE_TRY_STATUS(read_store_whole(store, [&](sqlite3* db) -> Status {
      values.clear();
      auto select = KELDANE_TRY(SqliteStatement::prepare(db, "SELECT a FROM t ORDER BY a"));
      while (KELDANE_TRY(select.step())) values.push_back(select.integer(0).value_or(-1));
      return {};
    }));
    return values;
  };
  // A statement says the store is locked; a whole read, which waits for a writer a few seconds at
  // most, that its tool holds it locked.
  const auto locked = read_rows(store);
  ASSERT_FALSE(locked) << "rows of no commit, from " << locked->front() << " to " << locked->back();
  EXPECT_EQ(locked.error(), sqlite3_errstr(SQLITE_BUSY));
  const auto whole = whole_rows();
  ASSERT_FALSE(whole) << "rows of no commit, from " << whole->front() << " to " << whole->back();
  EXPECT_EQ(whole.error(), kStoreHeldLocked);
  tool.order('c');
  EXPECT_EQ(tool.wait_exit(), 0);
  std::vector<std::int64_t> committed(200);
  for (std::size_t i = 0; i < committed.size(); ++i) committed[i] = static_cast<std::int64_t>(1001 + i);
  for (const auto& rows : {read_rows(store), whole_rows()}) {
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, committed);
  }
}

// A tool in exclusive locking mode holds its write-ahead store's lock all along, without the
// reserved byte, and a journal lies beside the store (one an earlier switch of journal modes left): the
// read, which goes on without the store's lock, reports the reserved lock held, so SQLite takes the
// journal for the tool's own and not for one left hot. Both reads answer the tool's rows, and the
// journal stays as it was.
TEST(ReadOnlyVfsTest, AJournalBesideAStoreItsToolHoldsLockedIsNeverTakenAsHot) {
  FixtureHome home;
  const auto store = home.make_dir(".hermes") / "state.db";
  const std::filesystem::path journal = store.string() + "-journal";
  // Pages in the store itself (SQLite looks at a journal beside an empty store no further), which
  // the tool opens in write-ahead mode: it goes from the shared lock straight to the exclusive one.
  test_support::run_sql(store, "PRAGMA journal_mode=WAL;" + std::string(kThreeRows));
  Child tool([&](int ready, int) {
    sqlite3* db = nullptr;
    if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
    if (exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (4);") != SQLITE_OK) {
      return 2;
    }
    report(ready, 'r');
    for (;;) ::pause();
  });
  ASSERT_EQ(tool.wait_ready(), 'r');
  ASSERT_TRUE(a_writer_holds(store.string()));
  // A journal's header: a first byte that is not zero is all SQLite looks at to call it hot.
  std::string left = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
  left.resize(512, '\0');
  write_bytes(journal, left);
  std::vector<std::int64_t> whole;
  const Status read_whole = read_store_whole(store, [&](sqlite3* db) -> Status {
    whole.clear();
    auto select = KELDANE_TRY(SqliteStatement::prepare(db, "SELECT a FROM t ORDER BY a"));
    while (KELDANE_TRY(select.step())) whole.push_back(select.integer(0).value_or(-1));
    return {};
  });
  const auto rows = read_rows(store);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{1, 2, 3, 4}));
  ASSERT_TRUE(read_whole) << read_whole.error();
  EXPECT_EQ(whole, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(read_bytes(journal), left);
}

// One connection stays open while the tool closes and comes back: each read on it begins by
// finding the store, its log and the tool's index where the connection found them. A live tool
// whose log and index were replaced meanwhile (removed, and made anew as the tool reopened)
// describes another log in another index: the connection says the store changed rather than
// answer the rows as they were before the tool's last commits. A tool that comes back to the same
// files, or one in exclusive locking mode whose log is a new file, is read with its new rows.
TEST(ReadOnlyVfsTest, AConnectionKeptOpenWhileTheToolClosesAndComesBackReadsItsCommits) {
  struct Case {
    std::string_view name;
    bool exclusive;       // the tool keeps its index in memory and its store locked
    bool replace_files;   // the log and the index are removed while the tool is closed
  };
  const Case cases[] = {
      {"a live tool whose log and index were replaced", false, true},
      {"a live tool that comes back to its files", false, false},
      {"a tool in exclusive locking mode, whose log comes back as a new file", true, false},
  };
  // Times at a coarse tick: the files themselves tell that they are others.
  const test_support::CoarseTimes coarse;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    const auto store = home.make_dir(".codex") / "state_5.sqlite";
    Child tool([&](int ready, int orders) {
      const std::string mode = c.exclusive ? "PRAGMA locking_mode=EXCLUSIVE;" : "";
      sqlite3* db = nullptr;
      if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
      if (exec(db, mode + "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (a);"
                          "INSERT INTO t VALUES (1), (2), (3);") != SQLITE_OK) {
        return 2;
      }
      report(ready, 'r');
      char order = 0;
      if (::read(orders, &order, 1) != 1) return 3;
      if (exec(db, "PRAGMA wal_checkpoint") != SQLITE_OK) return 4;
      sqlite3_close(db);
      report(ready, 'c');
      if (::read(orders, &order, 1) != 1) return 5;
      if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 6;
      if (exec(db, mode + "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (4); INSERT INTO t VALUES (5);") !=
          SQLITE_OK) {
        return 7;
      }
      report(ready, 'o');
      for (;;) ::pause();
    });
    ASSERT_EQ(tool.wait_ready(), 'r');
    auto db = open_read_only_sqlite(store);
    ASSERT_TRUE(db) << db.error();
    sqlite3_busy_timeout(db->get(), 0);  // a refusal is final on this connection: no need to wait for it
    const auto count = [&]() -> Result<std::int64_t> {
      auto select = KELDANE_TRY(SqliteStatement::prepare(db->get(), "SELECT COUNT(*) FROM t"));
      if (!KELDANE_TRY(select.step())) return fail("no row");
      return select.integer(0).value_or(-1);
    };
    auto before = count();
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, 3);

    tool.order('c');
    ASSERT_EQ(tool.wait_ready(), 'c');
    if (c.replace_files) {
      std::filesystem::remove(store.string() + "-wal");
      std::filesystem::remove(store.string() + "-shm");
    }
    tool.order('o');
    ASSERT_EQ(tool.wait_ready(), 'o');
    auto after = count();
    if (c.replace_files) {
      if (after) {
        EXPECT_EQ(*after, 5) << "read the rows as they were before the tool came back";
      } else {
        EXPECT_EQ(after.error(), kStoreChangedWhileRead);
      }
    } else {
      ASSERT_TRUE(after) << after.error();
      EXPECT_EQ(*after, 5);
    }
  }
}

// Rows 1 to 3 of table t as a whole read (read_store_whole) gives them.
Result<std::vector<std::int64_t>> whole_rows(const std::filesystem::path& store) {
  std::vector<std::int64_t> values;
  KELDANE_TRY_STATUS(read_store_whole(store, [&](sqlite3* db) -> Status {
    values.clear();
    auto select = KELDANE_TRY(SqliteStatement::prepare(db, "SELECT a FROM t ORDER BY a"));
    while (KELDANE_TRY(select.step())) values.push_back(select.integer(0).value_or(-1));
    return {};
  }));
  return values;
}

// A live tool removes its -shm while a whole read reads through it, reopens (making a new one),
// commits, restarts its log by a RESTART checkpoint, commits and checkpoints again: the read's mark
// lies in the removed index, which the tool no longer sees, and the frames the read's index points
// to were written over. The whole read finds at its end that its index is no longer the one at the
// path and is made again, through the tool's new index: rows 1 to 5, never those before.
TEST(ReadOnlyVfsTest, AWholeReadWhoseLiveIndexWasReplacedUnderItIsMadeAgain) {
  FixtureHome home;
  const auto store = home.make_dir(".codex") / "state_5.sqlite";
  Child tool([&](int ready, int orders) {
    sqlite3* db = nullptr;
    if (const int failed = open_live_store(store, &db, "(1), (2), (3)")) return failed;
    report(ready, 'r');
    char order = 0;
    if (::read(orders, &order, 1) != 1) return 3;
    // The reader holds the store's shared lock: the close neither checkpoints nor removes the log.
    sqlite3_close(db);
    if (::unlink((store.string() + "-shm").c_str()) != 0) return 4;
    if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 5;
    if (exec(db, "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (4); PRAGMA wal_checkpoint(RESTART);"
                 "INSERT INTO t VALUES (5); PRAGMA wal_checkpoint(PASSIVE);") != SQLITE_OK) {
      return 6;
    }
    report(ready, 'w');
    for (;;) ::pause();
  });
  ASSERT_EQ(tool.wait_ready(), 'r');
  bool reading = false;
  char written = 0;
  std::set<std::uint64_t> connections;
  set_read_start_for_testing([&](const ReadStart& start) {
    if (!start.refused) connections.insert(start.connection);
    if (start.checked_at_end && start.transaction == 2) reading = true;
  });
  // As SQLite reads the first frame of the whole read proper through the tool's index.
  set_log_read_for_testing([&](const LogRead& read) {
    if (!reading || written != 0 || !read.by_sqlite) return;
    tool.order('w');
    written = tool.wait_ready();
  });
  const auto rows = whole_rows(store);
  set_read_start_for_testing(nullptr);
  set_log_read_for_testing(nullptr);
  EXPECT_EQ(written, 'w');
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(connections.size(), 2u);
}

// Another program cuts a live tool's -shm to nothing while a read has it mapped: touching the lost
// pages raised SIGBUS and ended the app. In a child, so that the test sees a death: a whole read and
// a statement meet the cut, the child lives, and the whole read is made again and answers the rows.
TEST(ReadOnlyVfsTest, AnIndexCutShortUnderAReadEndsNothing) {
  FixtureHome home;
  const auto store = home.make_dir(".codex") / "state_5.sqlite";
  const std::string index = store.string() + "-shm";
  Child tool([&](int ready, int) {
    sqlite3* db = nullptr;
    if (const int failed = open_live_store(store, &db, "(1), (2), (3)")) return failed;
    report(ready, 'r');
    for (;;) ::pause();
  });
  ASSERT_EQ(tool.wait_ready(), 'r');
  struct Case {
    std::string_view name;
    bool whole;
  };
  for (const Case& c : {Case{"a whole read", true}, Case{"a statement", false}}) {
    SCOPED_TRACE(c.name);
    // The tool's index as it was, for each reader to find live.
    const std::string kept = read_bytes(index);
    overwrite_in_place(index, kept);
    Child reader([&](int ready, int) {
      bool cut = false;
      set_read_start_for_testing([&](const ReadStart& start) {
        if (cut || start.refused || start.transaction != (c.whole ? 2 : 1)) return;
        cut = ::truncate(index.c_str(), 0) == 0;
      });
      const auto rows = c.whole ? whole_rows(store) : read_rows(store);
      // 'y': the rows; 'n': none, for a reason other than a change; 'c': a change was said.
      const bool said_changed = !rows && rows.error() == kStoreChangedWhileRead;
      report(ready, !cut ? 'x' : rows && *rows == std::vector<std::int64_t>{1, 2, 3} ? 'y' : said_changed ? 'c' : 'n');
      return 0;
    });
    const char answer = reader.wait_ready();
    EXPECT_EQ(reader.wait_end(), 0) << "the reader died";
    if (c.whole) {
      EXPECT_EQ(answer, 'y');
    } else {
      EXPECT_TRUE(answer == 'y' || answer == 'c') << answer;
    }
  }
}

// A statement on a plain connection, which has no check at its end (the Hermes runs, the Codex
// thread index and the run records are read so), reads a live tool's rows through the tool's index;
// another program cuts the index to nothing after the statement's first frame was read. The later
// lookups meet zeros where the index was (the SIGBUS caught) and would take every later page from
// the store file, which holds the rows as they were before the tool's update: the statement is
// refused as a changed store, never answered with rows of both states.
TEST(ReadOnlyVfsTest, AStatementReadingThroughAnIndexCutUnderItIsRefusedNotAnswered) {
  FixtureHome home;
  const auto store = home.make_dir(".codex") / "state_5.sqlite";
  const std::string index = store.string() + "-shm";
  constexpr int kRows = 400;
  Child tool([&](int ready, int) {
    sqlite3* db = nullptr;
    if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
    // The rows over many pages, checkpointed into the store; then all updated in the log only.
    if (exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (a, b);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
                 ") INSERT INTO t SELECT i, randomblob(300) FROM n; PRAGMA wal_checkpoint(TRUNCATE);"
                 "UPDATE t SET a = a + 100000;") != SQLITE_OK) {
      return 2;
    }
    report(ready, 'r');
    for (;;) ::pause();
  });
  ASSERT_EQ(tool.wait_ready(), 'r');
  Child reader([&](int ready, int) {
    auto db = open_read_only_sqlite(store);
    if (!db) return 1;
    auto select = SqliteStatement::prepare(db->get(), "SELECT a FROM t ORDER BY rowid");
    if (!select) return 2;
    bool armed = true;
    bool cut = false;
    set_log_read_for_testing([&](const LogRead& read) {
      if (!armed || cut || !read.by_sqlite || read.offset <= 32) return;
      cut = ::truncate(index.c_str(), 0) == 0;
    });
    std::vector<std::int64_t> values;
    const Status stepped = [&]() -> Status {
      while (KELDANE_TRY(select->step())) values.push_back(select->integer(0).value_or(-1));
      return {};
    }();
    armed = false;
    set_log_read_for_testing(nullptr);
    // 'c': refused as a changed store; 'y': every row as the tool's update left it; 'm': anything else.
    const bool updated = values.size() == kRows && std::all_of(values.begin(), values.end(), [](std::int64_t a) {
                           return a > 100000;
                         });
    report(ready, !cut ? 'x' : !stepped && stepped.error() == kStoreChangedWhileRead ? 'c' : stepped && updated ? 'y' : 'm');
    return 0;
  });
  const char answer = reader.wait_ready();
  EXPECT_EQ(reader.wait_end(), 0) << "the reader died";
  EXPECT_TRUE(answer == 'c' || answer == 'y') << answer << ": rows read through the cut index were answered";
}

// A store's pages rewritten in place under a whole read, with nothing else of the files moving: the
// same size, the log and the header's change counter as they were, and times that a file system
// keeping whole seconds (here the reader's coarse times) shows as they were. Half the rows are read before
// the rewrite and half after: the read proves at its end that a page it took is no longer what it
// read, and is made again, answering every row as rewritten; never the two halves together.
TEST(ReadOnlyVfsTest, AWholeReadWhosePagesChangeWhereNoTimeShowsItIsMadeAgain) {
  FixtureHome home;
  const auto store = home.make_dir(".codex") / "state_5.sqlite";
  constexpr int kRows = 400;
  constexpr std::size_t kPage = 4096;
  // The same rows before and after: values of one width, so that every page keeps its place.
  const auto laid = [&](std::string_view update) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (a, b);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(kRows) + ") INSERT INTO t SELECT i + 1000000, randomblob(300) FROM n "
                           "WHERE (SELECT count(*) FROM t) = 0;" + std::string(update) +
                           "PRAGMA wal_checkpoint(TRUNCATE);"),
              SQLITE_OK);
    sqlite3_close(db);
    return read_bytes(store);
  };
  const std::string before = laid("");
  const std::string after = laid("UPDATE t SET a = a + 1000;");
  ASSERT_EQ(before.size(), after.size());
  ASSERT_EQ(before.substr(0, kPage), after.substr(0, kPage)) << "the header moved";
  write_bytes(store, before);
  std::filesystem::remove(store.string() + "-wal");
  // A commit in the log that touches no page of t: the log's header and frames stay as they are, and
  // no wait for the times begins a new tick of them.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(exec(db, "PRAGMA wal_autocheckpoint=0; CREATE TABLE other (x); INSERT INTO other VALUES (1);"), SQLITE_OK);
    sqlite3_close(db);
    std::filesystem::remove(store.string() + "-shm");
  }

  const test_support::CoarseTimes coarse;
  std::set<std::uint64_t> connections;
  test_support::ReadStartHook hook([&](const ReadStart& start) { connections.insert(start.connection); });
  bool rewritten = false;
  std::vector<std::int64_t> values;
  const Status read = read_store_whole(store, [&](sqlite3* db) -> Status {
    values.clear();
    auto select = KELDANE_TRY(SqliteStatement::prepare(db, "SELECT a FROM t ORDER BY rowid"));
    while (KELDANE_TRY(select.step())) {
      values.push_back(select.integer(0).value_or(-1));
      if (rewritten || values.size() != kRows / 2) continue;
      // Every page past the header, in place, as a checkpoint writes them.
      const int fd = ::open(store.c_str(), O_WRONLY | O_CLOEXEC);
      rewritten = fd >= 0 && ::pwrite(fd, after.data() + kPage, after.size() - kPage, kPage) ==
                                 static_cast<ssize_t>(after.size() - kPage);
      if (fd >= 0) ::close(fd);
    }
    return {};
  });
  ASSERT_TRUE(rewritten);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kRows));
  for (int row = 0; row < kRows; ++row) EXPECT_EQ(values[row], 1001001 + row) << "row " << row;
  EXPECT_EQ(connections.size(), 2u);
}


// A whole read takes its first rows from frames of the log, then the log is written over under it
// at the size it had, and nothing else of the files shows it: their times read as before (a file
// system keeping whole seconds, here the reader's coarse times), and the store keeps its size and
// change counter. A tool that checkpoints, restarts its log and commits the same pages again
// leaves a new header over frames at the offsets the read used, and the rest of the rows in the
// store as its checkpoint wrote them; a log copied in place from another copy of the store that
// went on from the same log (a restore or a sync in place) keeps even the header. The read proves
// at its end that the frames it used no longer hold what it read, and is made again, answering the
// rows as the files hold them then: never rows of the old log beside pages written since.
TEST(ReadOnlyVfsTest, AWholeReadWhoseLogIsWrittenOverUnderItIsMadeAgain) {
  constexpr int kRows = 400;
  constexpr int kHalf = kRows / 2;
  const auto add_to_first_half = [](int amount) {
    return "UPDATE t SET a = a + " + std::to_string(amount) + " WHERE rowid <= " + std::to_string(kHalf) + ";";
  };
  struct Case {
    std::string_view name;
    bool tool_restarts_log;  // else the log is copied over in place from another copy of the store
    int first_half_added;    // to the rows at the end, from both halves
    int second_half_added;
  };
  const Case cases[] = {
      {"a tool checkpoints, restarts its log and commits the same pages again", true, 3000, 1000},
      {"the log copied over in place from another copy, under the same header", false, 2000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    const auto store = home.make_dir(".codex") / "state_5.sqlite";
    const std::string log = store.string() + "-wal";
    // Values of one width throughout, so that every page keeps its place.
    test_support::run_sql(store, "PRAGMA journal_mode=WAL; CREATE TABLE t (a, b);"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                     std::to_string(kRows) + ") INSERT INTO t SELECT i + 1000000, randomblob(300) FROM n;");
    std::string copied_log;
    if (c.tool_restarts_log) {
      ASSERT_EQ(commit_into_log(store, add_to_first_half(1000)), 0);
    } else {
      // A commit the two copies share gives their logs one header.
      ASSERT_EQ(commit_into_log(store, "CREATE TABLE other (x); INSERT INTO other VALUES (1);"), 0);
      const auto other = home / "other.sqlite";
      std::filesystem::copy_file(store, other);
      std::filesystem::copy_file(log, other.string() + "-wal");
      ASSERT_EQ(commit_into_log(store, add_to_first_half(1000)), 0);
      ASSERT_EQ(commit_into_log(other, add_to_first_half(2000)), 0);
      copied_log = read_bytes(other.string() + "-wal");
    }
    std::optional<Child> tool;
    if (c.tool_restarts_log) {
      tool.emplace([&](int ready, int orders) {
        char order = 0;
        if (::read(orders, &order, 1) != 1) return 3;
        const int failed = commit_into_log(
            store, "UPDATE t SET a = a + 1000; PRAGMA wal_checkpoint(TRUNCATE);" + add_to_first_half(1000));
        report(ready, failed == 0 ? 'w' : 'x');
        return failed;
      });
    }
    const std::string store_before = read_bytes(store);
    const std::string log_before = read_bytes(log);

    const test_support::CoarseTimes coarse;
    std::set<std::uint64_t> connections;
    test_support::ReadStartHook hook([&](const ReadStart& start) {
      if (!start.refused) connections.insert(start.connection);
    });
    bool written = false;
    std::vector<std::int64_t> values;
    const Status read = read_store_whole(store, [&](sqlite3* db) -> Status {
      values.clear();
      auto select = KELDANE_TRY(SqliteStatement::prepare(db, "SELECT a FROM t ORDER BY rowid"));
      while (KELDANE_TRY(select.step())) {
        values.push_back(select.integer(0).value_or(-1));
        if (written || values.size() != kHalf) continue;
        if (tool) {
          tool->order('w');
          written = tool->wait_ready() == 'w';
        } else {
          const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
          written = fd >= 0 && ::pwrite(fd, copied_log.data(), copied_log.size(), 0) ==
                                   static_cast<ssize_t>(copied_log.size());
          if (fd >= 0) ::close(fd);
        }
      }
      return {};
    });
    ASSERT_TRUE(written);
    // Only the log's bytes tell the change.
    const std::string store_after = read_bytes(store);
    const std::string log_after = read_bytes(log);
    ASSERT_EQ(store_after.size(), store_before.size());
    ASSERT_EQ(store_after.substr(24, 4), store_before.substr(24, 4)) << "the change counter moved";
    ASSERT_EQ(log_after.size(), log_before.size());
    ASSERT_EQ(log_after.substr(0, kLogHeaderSize) != log_before.substr(0, kLogHeaderSize), c.tool_restarts_log);

    ASSERT_TRUE(read) << read.error();
    std::vector<std::int64_t> held(kRows);
    for (int row = 1; row <= kRows; ++row) {
      held[row - 1] = 1000000 + row + (row <= kHalf ? c.first_half_added : c.second_half_added);
    }
    ASSERT_EQ(values.size(), held.size());
    const auto [answered, expected] = std::mismatch(values.begin(), values.end(), held.begin());
    EXPECT_TRUE(answered == values.end()) << "row " << (answered - values.begin()) + 1 << " reads " << *answered
                                          << " where the files hold " << *expected;
    EXPECT_EQ(connections.size(), 2u);
  }
}

}  // namespace
}  // namespace keldane::connectors
