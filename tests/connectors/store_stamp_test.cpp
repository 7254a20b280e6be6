#include "connectors/store_stamp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/read_only_vfs.hpp"
#include "connectors/store_access.hpp"
#include "support/forked_child.hpp"
#include "support/store_files.hpp"
#include "support/tool_stores.hpp"

namespace keldane::connectors {
namespace {

using test_support::Answer;
using test_support::CoarseTimes;
using test_support::LogReadHook;
using test_support::ReadStartHook;
using test_support::ToolHome;
using test_support::ToolStore;
using test_support::answer_of;
using test_support::every_row_of;
using test_support::exec;
using test_support::numbers;
using test_support::report;

// How the store lies when the reader stamps it. The tool then commits into it and checkpoints: the
// store is rewritten in place at its size, which only its times would show.
enum class Layout {
  // A tool in exclusive locking mode; its log holds a commit and grows with the next.
  LogGrows,
  // The same tool whose log restarted after a checkpoint: the next commit reuses the log's space,
  // so neither the log's size nor its header moves.
  LogReusedAfterARestart,
  // The same tool in the middle of a transaction that spilled pages into the log before the stamp:
  // its commit follows them.
  SpilledTransactionInAReusedLog,
  // The same tool, whose spilled transaction rolled back before the stamp: its frames stay in the
  // log with the log's salts, and a shorter commit is written over them.
  ShorterCommitOverARolledBackSpill,
  // No tool: the store without a log, as a clean exit leaves it; a tool opens it after the stamp.
  NoLogUntilATool,
  // A tool in rollback mode in the middle of a transaction, beside a stray log without frames:
  // the reader reads through the log without the lock the tool holds, and the commit rewrites the
  // store itself.
  RollbackBesideAStrayLog,
  // A tool in exclusive locking mode whose checkpoint emptied its log; its next commit only rewrites
  // rows, and is checkpointed and the log emptied again: the log is as it was.
  LogEmptiedByACheckpoint,
  // No log; a tool opens the store, rewrites rows and empties the log it made by a checkpoint.
  LogMadeAndEmptied,
};

std::string_view name_of(Layout layout) {
  switch (layout) {
    case Layout::LogGrows: return "a log that grows";
    case Layout::LogReusedAfterARestart: return "a log reused after a restart";
    case Layout::SpilledTransactionInAReusedLog: return "a transaction spilled into a reused log";
    case Layout::ShorterCommitOverARolledBackSpill: return "a shorter commit over a rolled-back spill";
    case Layout::NoLogUntilATool: return "no log until a tool opens the store";
    case Layout::RollbackBesideAStrayLog: return "a tool in rollback mode beside a stray log";
    case Layout::LogEmptiedByACheckpoint: return "a log emptied by a checkpoint again";
    case Layout::LogMadeAndEmptied: return "a log made and emptied by a tool";
  }
  return "";
}

// Whether the tool's commit only rewrites rows in place, which moves nothing in the store's header,
// and leaves no frame in the log: where the reader found the log as it is left, empty or absent,
// only the store's times show the commit.
bool rewrites_rows_only(Layout layout) {
  return layout == Layout::LogEmptiedByACheckpoint || layout == Layout::LogMadeAndEmptied;
}

// Whether the reader finds the log empty or absent.
bool no_log_at_the_read(Layout layout) { return layout == Layout::NoLogUntilATool || rewrites_rows_only(layout); }

// How many rows the store holds after the tool's commit.
int rows_after_the_commit(Layout layout) { return rewrites_rows_only(layout) ? 5 : 12; }

// Sixty-four free pages in the store, for later rows to take without growing it.
std::string free_pages() {
  return "CREATE TABLE spare (b);" + numbers(0, 64) + "INSERT INTO spare SELECT randomblob(3000) FROM n; DROP TABLE spare;";
}

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// In the tool's child: at the order 'w', runs `sql`, which leaves seven rows more and every row
// rewritten in the store. Reports 'w' once done with the store at its size (and, where the log's
// space is reused, the log too), 's' or 'l' when either grew, 'x' when the SQL failed.
int write_on_order(sqlite3* db, const std::string& sql, const std::filesystem::path& path, bool log_keeps_size,
                   int ready, int orders) {
  char order = 0;
  if (::read(orders, &order, 1) != 1) return 0;
  const auto store_size = size_of(path);
  const auto log_size = size_of(path.string() + "-wal");
  if (exec(db, sql) != SQLITE_OK) {
    report(ready, 'x');
  } else if (size_of(path) != store_size) {
    report(ready, 's');
  } else if (log_keeps_size && size_of(path.string() + "-wal") != log_size) {
    report(ready, 'l');
  } else {
    report(ready, 'w');
  }
  for (;;) ::pause();
}

// In a tool's child: holds the store's lock bytes as a tool's exclusive lock does, and reports
// 'r'; at the order 'u' lets them go and reports 'u'.
int hold_the_lock(const std::filesystem::path& path, int ready, int orders) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0x40000000;  // the pending byte, the reserved byte and the shared range
  lock.l_len = 512;
  if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) return 1;
  report(ready, 'r');
  char order = 0;
  if (::read(orders, &order, 1) != 1) return 0;
  ::close(fd);
  report(ready, 'u');
  for (;;) ::pause();
}

// In a tool's child: a tool in exclusive locking mode whose checkpoints empty its log, holding the
// five seed rows; reports 'r', then at each order rewrites every row, checkpoints and empties the
// log again, and reports 'w' (the store kept its size) or 'x'.
int checkpoint_on_every_order(const ToolStore& store, const std::filesystem::path& path, int ready, int orders) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
  if (exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + store.schema +
                   store.grow(5) + store.rewrite_all + "PRAGMA wal_checkpoint(TRUNCATE);") != SQLITE_OK) {
    return 2;
  }
  report(ready, 'r');
  for (char order = 0; ::read(orders, &order, 1) == 1;) {
    const auto size = size_of(path);
    const bool done = exec(db, "BEGIN;" + store.rewrite_all + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);") == SQLITE_OK;
    report(ready, done && size_of(path) == size && size_of(path.string() + "-wal") == 0 ? 'w' : 'x');
  }
  return 0;
}

// In a tool's child: a tool in exclusive locking mode whose five seed rows lie in its log; reports
// 'r', then at the order removes its log, commits seven rows more into the log it still holds,
// checkpoints them into the store in place, and reports 'w' (or 'x').
int remove_the_log_and_checkpoint(const ToolStore& store, const std::filesystem::path& path, int ready, int orders) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
  if (exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + store.schema +
                   store.grow(5)) != SQLITE_OK) {
    return 2;
  }
  report(ready, 'r');
  char order = 0;
  if (::read(orders, &order, 1) != 1) return 0;
  const bool done = ::unlink((path.string() + "-wal").c_str()) == 0 &&
                    exec(db, "BEGIN;" + store.grow(12) + store.rewrite_all +
                                 "COMMIT; PRAGMA wal_checkpoint(PASSIVE);") == SQLITE_OK;
  report(ready, done ? 'w' : 'x');
  for (;;) ::pause();
}

// The tool of a layout, in its child: lays the store, reports 'r', then write_on_order: seven rows
// more and every row rewritten in one commit, checkpointed into the store (where only the times show
// it, every row rewritten alone).
int tool(const ToolStore& store, const std::filesystem::path& path, Layout layout, int ready, int orders) {
  const std::string commit = "BEGIN;" + store.grow(12) + store.rewrite_all + "COMMIT; PRAGMA wal_checkpoint(PASSIVE);";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
  if (layout == Layout::NoLogUntilATool) {
    report(ready, 'r');
    return write_on_order(db, commit, path, false, ready, orders);
  }
  if (layout == Layout::LogMadeAndEmptied) {
    report(ready, 'r');
    return write_on_order(db, "BEGIN;" + store.rewrite_all + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", path, false,
                          ready, orders);
  }
  if (layout == Layout::RollbackBesideAStrayLog) {
    if (exec(db, "BEGIN EXCLUSIVE;" + store.grow(12) + store.rewrite_all) != SQLITE_OK) return 2;
    report(ready, 'r');
    return write_on_order(db, "COMMIT", path, false, ready, orders);
  }
  const bool reused = layout == Layout::LogReusedAfterARestart || layout == Layout::SpilledTransactionInAReusedLog ||
                      layout == Layout::ShorterCommitOverARolledBackSpill;
  if (exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + store.schema +
                   store.grow(5) + store.rewrite_all + free_pages() + "CREATE TABLE padding (b);" + numbers(0, 32) +
                   "INSERT INTO padding SELECT randomblob(3000) FROM n; PRAGMA wal_checkpoint(TRUNCATE);") != SQLITE_OK) {
    return 2;
  }
  if (layout == Layout::LogEmptiedByACheckpoint) {
    report(ready, 'r');
    return write_on_order(db, "BEGIN;" + store.rewrite_all + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", path, true,
                          ready, orders);
  }
  // Room in the log for what follows, all checkpointed: the next commit restarts the log.
  if (reused && exec(db, "CREATE TABLE scratch (b);" + numbers(0, 256) +
                             "INSERT INTO scratch SELECT randomblob(3000) FROM n; DROP TABLE scratch;"
                             "PRAGMA wal_checkpoint(PASSIVE);") != SQLITE_OK) {
    return 3;
  }
  // In the log only: its frames are read through the reader's index.
  if (exec(db, store.rewrite_all) != SQLITE_OK) return 4;
  if (layout == Layout::SpilledTransactionInAReusedLog) {
    // A cache of two pages writes the transaction's pages into the log as it goes.
    if (exec(db, "PRAGMA cache_size = 2; BEGIN;" + store.grow(12) + store.rewrite_all +
                     "UPDATE padding SET b = randomblob(3000);") != SQLITE_OK) {
      return 5;
    }
    report(ready, 'r');
    return write_on_order(db, "COMMIT; PRAGMA wal_checkpoint(PASSIVE);", path, true, ready, orders);
  }
  if (layout == Layout::ShorterCommitOverARolledBackSpill) {
    if (exec(db, "PRAGMA cache_size = 2; BEGIN;" + store.grow(12) + store.rewrite_all +
                     "UPDATE padding SET b = randomblob(3000); ROLLBACK; PRAGMA cache_size = 2000;") != SQLITE_OK) {
      return 5;
    }
    report(ready, 'r');
    return write_on_order(db, commit, path, true, ready, orders);
  }
  report(ready, 'r');
  return write_on_order(db, commit, path, reused, ready, orders);
}

// A fixture home with the store laid out and its tool running (idle until the order where the reader
// finds no log), every row numbered 0 to 4.
struct LaidStore {
  ToolHome home;
  std::filesystem::path path;
  std::unique_ptr<test_support::ForkedChild> tool_process;

  LaidStore(const ToolStore& store, Layout layout) : path(home.home / store.path) {
    std::filesystem::create_directories(path.parent_path());
    if (store.lay_beside) store.lay_beside(home.home.path());
    if (layout == Layout::NoLogUntilATool || layout == Layout::LogMadeAndEmptied) {
      test_support::run_sql(path, "PRAGMA journal_mode=WAL;" + store.schema + store.grow(5) + store.rewrite_all + free_pages());
    } else if (layout == Layout::RollbackBesideAStrayLog) {
      test_support::run_sql(path, store.schema + store.grow(5) + store.rewrite_all + free_pages());
    }
    tool_process = std::make_unique<test_support::ForkedChild>(
        [&store, layout, this](int ready, int orders) { return tool(store, path, layout, ready, orders); });
    EXPECT_EQ(tool_process->wait_ready(), 'r');
    if (layout == Layout::RollbackBesideAStrayLog) test_support::write_bytes(path.string() + "-wal", log_header());
  }

  // The header of a log that holds no frame yet.
  std::string log_header() const {
    const auto scratch = home.home / "scratch.sqlite";
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE x (a);"), SQLITE_OK);
    const std::string header = test_support::read_bytes(scratch.string() + "-wal").substr(0, 32);
    sqlite3_close(db);
    return header;
  }

  // Has the tool commit and checkpoint; its report.
  char tool_writes() const {
    tool_process->order('w');
    return tool_process->wait_ready();
  }
};

// The ids a statement outside a whole read gives, stepped after `arm`.
Result<std::vector<std::string>> ids_by_statement(const ToolStore& store, const std::filesystem::path& path,
                                                  const std::function<void()>& arm) {
  auto db = KELDANE_TRY(open_read_only_sqlite(path));
  auto statement = KELDANE_TRY(SqliteStatement::prepare(db.get(), store.ids));
  arm();
  std::vector<std::string> ids;
  while (KELDANE_TRY(statement.step())) ids.push_back(statement.text(0).value_or(""));
  return ids;
}

std::set<std::string> ids_of(const ToolStore& store, int count) {
  std::set<std::string> ids;
  for (int number = 0; number < count; ++number) ids.insert(store.id(number));
  return ids;
}

std::vector<const ToolStore*> every_store() {
  std::vector<const ToolStore*> stores;
  for (const ToolStore& store : test_support::tool_stores()) stores.push_back(&store);
  stores.push_back(&test_support::codex_log_store());
  return stores;
}

// Where in a source's whole read the tool commits (and checkpoints): while SQLite builds the
// reader's index from the log (before it reads the log, and as it reads past the log's last commit),
// once the opening read transaction has begun on that index, as the read proper begins, and as the
// reader walks the log past the index to check the read at its end.
enum class WritePoint { BeforeRecovery, DuringRecovery, AfterRecovery, ReadStart, EndCheck };

std::string_view name_of(WritePoint point) {
  switch (point) {
    case WritePoint::BeforeRecovery: return "before SQLite reads the log";
    case WritePoint::DuringRecovery: return "as SQLite reads the log past its last commit";
    case WritePoint::AfterRecovery: return "as the opening read transaction begins";
    case WritePoint::ReadStart: return "as the read proper begins";
    case WritePoint::EndCheck: return "as the reader walks the log at the end";
  }
  return "";
}

// Whether SQLite builds the reader's index from frames of a log: only then do the points in the
// building of the index and in the walk past it come.
bool log_holds_frames_at_the_read(Layout layout) {
  return layout == Layout::LogGrows || layout == Layout::LogReusedAfterARestart ||
         layout == Layout::SpilledTransactionInAReusedLog || layout == Layout::ShorterCommitOverARolledBackSpill;
}

std::uint32_t big_endian_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The offset of the frame SQLite reads while it builds the index past the log's last commit: the
// slot after that commit where the log holds one (a rolled-back or unfinished transaction), else
// the commit itself. -1 for a log without a commit.
std::int64_t frame_past_the_last_commit(const std::filesystem::path& log) {
  const std::string bytes = test_support::read_bytes(log);
  if (bytes.size() < 32) return -1;
  const std::size_t frame = big_endian_at(bytes, 8) + 24;
  std::int64_t last_commit = -1;
  std::size_t frames = 0;
  for (std::size_t at = 32; at + frame <= bytes.size(); at += frame, ++frames) {
    if (bytes.compare(at + 8, 8, bytes, 16, 8) != 0) break;
    if (big_endian_at(bytes, at + 4) != 0) last_commit = static_cast<std::int64_t>(frames);
  }
  if (last_commit < 0) return -1;
  const auto slot = static_cast<std::size_t>(last_commit) + (static_cast<std::size_t>(last_commit) + 1 < frames ? 1 : 0);
  return static_cast<std::int64_t>(32 + slot * frame);
}

constexpr Layout kLayouts[] = {Layout::LogGrows,
                               Layout::LogReusedAfterARestart,
                               Layout::SpilledTransactionInAReusedLog,
                               Layout::ShorterCommitOverARolledBackSpill,
                               Layout::NoLogUntilATool,
                               Layout::RollbackBesideAStrayLog,
                               Layout::LogEmptiedByACheckpoint,
                               Layout::LogMadeAndEmptied};

// A file system that keeps times at a clock tick shows a write in the tick of the reader's stamp
// with the times of the write before. A tool that commits and checkpoints the store in place right
// after the stamp, in every layout, is caught all the same: a source's whole read is made again on
// a new connection and answers the rows after the commit; a statement outside a whole read gives
// the rows as its read began, or is stepped again from the first page and gives those after.
TEST(StoreStampTest, AToolCheckpointingInTheTickOfTheStampIsCaughtOnEverySource) {
  const CoarseTimes coarse;
  for (const ToolStore* store : every_store()) {
    for (const Layout layout : kLayouts) {
      SCOPED_TRACE(std::string(store->name) + ", " + std::string(name_of(layout)));
      for (const WritePoint point : {WritePoint::BeforeRecovery, WritePoint::DuringRecovery, WritePoint::AfterRecovery,
                                     WritePoint::ReadStart, WritePoint::EndCheck}) {
        if (point != WritePoint::ReadStart && !log_holds_frames_at_the_read(layout)) continue;
        SCOPED_TRACE(name_of(point));
        LaidStore laid(*store, layout);
        const std::string log = laid.path.string() + "-wal";
        const std::int64_t during = frame_past_the_last_commit(log);
        std::set<std::uint64_t> connections;
        char written = 0;
        ReadStartHook hook([&](const ReadStart& start) {
          if (start.refused || !start.store.ends_with(store->path)) return;
          connections.insert(start.connection);
          if (written != 0 || !start.checked_at_end) return;
          // The read transaction that opened the connection, or the whole read proper after it.
          if ((point == WritePoint::AfterRecovery && start.transaction == 1) ||
              (point == WritePoint::ReadStart && start.transaction == 2)) {
            written = laid.tool_writes();
          }
        });
        LogReadHook log_reads([&](const LogRead& read) {
          if (written != 0 || read.log != log) return;
          const bool due = point == WritePoint::BeforeRecovery   ? read.by_sqlite
                           : point == WritePoint::DuringRecovery ? read.by_sqlite && read.offset == during
                           : point == WritePoint::EndCheck       ? !read.by_sqlite
                                                                 : false;
          if (due) written = laid.tool_writes();
        });
        const Answer answer = answer_of(*store, store->load(laid.home.home.context(test_support::fixture_now())));
        EXPECT_EQ(written, 'w');
        // Made again from a new connection once the change is seen; a commit SQLite found as it
        // built the index is read on the first.
        if (point == WritePoint::ReadStart) {
          EXPECT_EQ(connections.size(), 2u) << "the change goes unseen, or more than one attempt met it";
        }
        EXPECT_EQ(answer.problem, "");
        EXPECT_FALSE(answer.refused);
        EXPECT_EQ(answer.ids.size(), static_cast<std::size_t>(rows_after_the_commit(layout)));
        EXPECT_TRUE(every_row_of(*store, answer));
      }
      {
        LaidStore laid(*store, layout);
        bool armed = false;
        int starts = 0;
        char written = 0;
        ReadStartHook hook([&](const ReadStart& start) {
          if (start.refused || !armed || !start.store.ends_with(store->path)) return;
          if (starts++ == 0) written = laid.tool_writes();
        });
        const auto ids = ids_by_statement(*store, laid.path, [&] { armed = true; });
        EXPECT_EQ(written, 'w');
        ASSERT_TRUE(ids) << ids.error();
        const std::set<std::string> given(ids->begin(), ids->end());
        EXPECT_EQ(given.size(), ids->size());
        // The rows as the read began, all from the log as it was then; or, stepped again once a
        // page of the store was found rewritten, the rows after the commit. Where the log held no
        // frame, every page read comes from the rewritten store.
        if (starts == 1 && !rewrites_rows_only(layout)) {
          EXPECT_EQ(given, ids_of(*store, 5)) << "rows of the store after the commit read as before it";
        } else {
          EXPECT_EQ(starts, 2) << "pages of the store rewritten under the statement read as they were";
          EXPECT_EQ(given, ids_of(*store, rows_after_the_commit(layout)));
        }
      }
    }
  }
}

// A source's whole read of a store nobody writes, then one statement outside a whole read: the
// source's answer, the connections the whole read took, how often the statement's read began, and
// how often a stamp waited for the times to tell.
struct QuietRead {
  Answer answer;
  std::size_t connections = 0;
  Result<std::vector<std::string>> ids = std::vector<std::string>{};
  int statement_starts = 0;
  int waits = 0;
};

QuietRead read_quiet_store(const ToolStore& store, const LaidStore& laid) {
  QuietRead read;
  const int waits_before = time_waits_for_testing();
  std::set<std::uint64_t> connections;
  bool armed = false;
  ReadStartHook hook([&](const ReadStart& start) {
    if (start.refused || !start.store.ends_with(store.path)) return;
    connections.insert(start.connection);
    if (armed) ++read.statement_starts;
  });
  read.answer = answer_of(store, store.load(laid.home.home.context(test_support::fixture_now())));
  read.connections = connections.size();
  read.ids = ids_by_statement(store, laid.path, [&] { armed = true; });
  read.waits = time_waits_for_testing() - waits_before;
  return read;
}

// Where nothing changes, times too close to tell make no read start again: a source's whole read
// answers on its first connection and a statement reads on its first try, beside a tool that holds
// the store and without one. Only a store read with no log waits, once, for the tick to pass.
TEST(StoreStampTest, AStoreThatDoesNotChangeIsReadWholeAtOnceWhateverItsTimes) {
  const CoarseTimes coarse;
  for (const ToolStore* store : every_store()) {
    for (const Layout layout : kLayouts) {
      SCOPED_TRACE(std::string(store->name) + ", " + std::string(name_of(layout)));
      LaidStore laid(*store, layout);
      const QuietRead read = read_quiet_store(*store, laid);
      EXPECT_EQ(read.connections, 1u);
      EXPECT_EQ(read.answer.problem, "");
      EXPECT_EQ(read.answer.ids.size(), 5u);
      EXPECT_TRUE(every_row_of(*store, read.answer));
      ASSERT_TRUE(read.ids) << read.ids.error();
      EXPECT_EQ(std::set<std::string>(read.ids->begin(), read.ids->end()), ids_of(*store, 5));
      EXPECT_EQ(read.statement_starts, 1);
      EXPECT_EQ(read.waits, no_log_at_the_read(layout) ? 1 : 0);
    }
  }
}

// A store whose times lie well behind (here the modification time, set back an hour) is read at
// once where no log holds a commit: no wait, one connection, one try of a statement.
TEST(StoreStampTest, AQuietStoreWithoutALogIsReadWithoutWaiting) {
  for (const ToolStore* store : every_store()) {
    for (const Layout layout : kLayouts) {
      if (!no_log_at_the_read(layout)) continue;
      SCOPED_TRACE(std::string(store->name) + ", " + std::string(name_of(layout)));
      LaidStore laid(*store, layout);
      struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, laid.path.c_str(), times, 0), 0);
      const QuietRead read = read_quiet_store(*store, laid);
      EXPECT_EQ(read.connections, 1u);
      EXPECT_EQ(read.answer.problem, "");
      EXPECT_EQ(read.answer.ids.size(), 5u);
      ASSERT_TRUE(read.ids) << read.ids.error();
      EXPECT_EQ(read.statement_starts, 1);
      EXPECT_EQ(read.waits, 0);
    }
  }
}

}  // namespace
}  // namespace keldane::connectors

namespace keldane::connectors {
namespace {

// The reader's times at `tick` until it goes, as a file system that keeps them at that tick.
struct TimeTick {
  explicit TimeTick(std::chrono::nanoseconds tick) { set_time_tick_for_testing(tick); }
  ~TimeTick() { set_time_tick_for_testing(std::chrono::nanoseconds(0)); }
  TimeTick(const TimeTick&) = delete;
  TimeTick& operator=(const TimeTick&) = delete;
};

// Runs `hook` each time a stamp has waited for the times to tell (set_after_time_wait_for_testing).
struct AfterTimeWait {
  explicit AfterTimeWait(std::function<void()> hook) { set_after_time_wait_for_testing(std::move(hook)); }
  ~AfterTimeWait() { set_after_time_wait_for_testing(nullptr); }
  AfterTimeWait(const AfterTimeWait&) = delete;
  AfterTimeWait& operator=(const AfterTimeWait&) = delete;
};

// At the ticks real file systems keep times at (4 ms: Debian 12's kernel on ext4), a commit shorter
// than the rolled-back transaction whose frames it is written over, checkpointed as a source's whole
// read begins, may or may not move the store's times: the read is made again and answers the rows
// after the commit, or says the store changed; never the rows before it, nor a mix.
TEST(StoreStampTest, ACommitOverARolledBackSpillIsCaughtAtTheTicksOfRealFileSystems) {
  using std::chrono::milliseconds;
  for (const auto tick : {milliseconds(4), milliseconds(10)}) {
    const TimeTick seam(tick);
    for (const ToolStore* store : every_store()) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(store->name) + ", tick " + std::to_string(tick.count()) + " ms, round " +
                     std::to_string(round));
        LaidStore laid(*store, Layout::ShorterCommitOverARolledBackSpill);
        char written = 0;
        ReadStartHook hook([&](const ReadStart& start) {
          if (start.refused || !start.store.ends_with(store->path)) return;
          if (written == 0 && start.checked_at_end && start.transaction == 2) written = laid.tool_writes();
        });
        const Answer answer = answer_of(*store, store->load(laid.home.home.context(test_support::fixture_now())));
        EXPECT_EQ(written, 'w');
        EXPECT_EQ(answer.problem, "");
        if (!answer.refused) {
          EXPECT_EQ(answer.ids.size(), static_cast<std::size_t>(rows_after_the_commit(Layout::ShorterCommitOverARolledBackSpill)));
          EXPECT_TRUE(every_row_of(*store, answer));
        }
      }
    }
  }
}

// With no log at the path, nothing but the store's lock shows a tool checkpointing in place: one
// that holds it while it closes, or one that writes on into a log someone removed. The read waits
// for the lock as for a rollback-journal store's writer and is never made without it: a tool that
// lets go is read under the lock, one that keeps it is answered as changing, with no session.
TEST(StoreStampTest, AStoreWithoutALogIsReadOnlyUnderItsLock) {
  for (const ToolStore& store : test_support::tool_stores()) {
    for (const bool lets_go : {true, false}) {
      SCOPED_TRACE(std::string(store.name) + (lets_go ? ", the tool lets go" : ", the tool keeps its lock"));
      ToolHome home;
      const std::filesystem::path path = home.home / store.path;
      std::filesystem::create_directories(path.parent_path());
      test_support::run_sql(path, "PRAGMA journal_mode=WAL;" + store.schema + store.grow(5));
      ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));
      test_support::ForkedChild tool([&](int ready, int orders) { return hold_the_lock(path, ready, orders); });
      ASSERT_EQ(tool.wait_ready(), 'r');
      std::once_flag first_lock;
      set_before_lock_for_testing([&] {
        if (lets_go) std::call_once(first_lock, [&] { tool.order('u'); });
      });
      int read_starts = 0;
      ReadStartHook hook([&](const ReadStart& start) {
        if (start.store.ends_with(store.path)) ++read_starts;
      });
      const auto output = store.load(home.home.context(test_support::fixture_now()));
      const Answer answer = answer_of(store, output);
      set_before_lock_for_testing(nullptr);
      EXPECT_EQ(answer.problem, "");
      EXPECT_EQ(answer.refused, !lets_go);
      if (!lets_go) {
        // Refused at the lock itself: no index was built to be refused later.
        EXPECT_EQ(read_starts, 0);
        EXPECT_NE(output.message.value_or("").find(kStoreHeldLocked), std::string::npos) << output.message.value_or("");
      }
      if (lets_go) {
        EXPECT_EQ(tool.wait_ready(), 'u');
        EXPECT_EQ(answer.ids.size(), 5u);
        EXPECT_TRUE(every_row_of(store, answer));
      }
    }
  }
}

// A connection opened while the tool's log lay beside the store, the tool holding the store's lock;
// the tool then removes its log and checkpoints into the store in place, which nothing but that lock
// shows. The connection's next read transaction is refused, never answered; a source's whole read
// says that the tool holds its store locked.
TEST(StoreStampTest, AConnectionWhoseLogIsRemovedUnderItsToolIsAnsweredNoMore) {
  for (const ToolStore& store : test_support::tool_stores()) {
    SCOPED_TRACE(store.name);
    ToolHome home;
    const std::filesystem::path path = home.home / store.path;
    std::filesystem::create_directories(path.parent_path());
    test_support::ForkedChild tool(
        [&](int ready, int orders) { return remove_the_log_and_checkpoint(store, path, ready, orders); });
    ASSERT_EQ(tool.wait_ready(), 'r');
    auto db = open_read_only_sqlite(path);
    ASSERT_TRUE(db) << db.error();
    const auto ids = [&]() -> Result<std::set<std::string>> {
      auto statement = KELDANE_TRY(SqliteStatement::prepare(db->get(), store.ids));
      std::set<std::string> found;
      while (KELDANE_TRY(statement.step())) found.insert(statement.text(0).value_or(""));
      return found;
    };
    const auto before = ids();
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, ids_of(store, 5));
    tool.order('w');
    ASSERT_EQ(tool.wait_ready(), 'w');

    const auto after = ids();
    ASSERT_FALSE(after) << "answered " << after->size() << " rows without the lock of a tool that writes in place";
    EXPECT_EQ(after.error(), kStoreChangedWhileRead);
    const auto output = store.load(home.home.context(test_support::fixture_now()));
    EXPECT_TRUE(output.sessions.empty());
    EXPECT_NE(output.message.value_or("").find(kStoreHeldLocked), std::string::npos) << output.message.value_or("");
  }
}

// A tool that keeps checkpointing into its store in place, its log emptied each time, in the tick
// of the reader's stamp (here each time a stamp has waited for the times to tell, and each time a
// read transaction begins): the store keeps its size, its times and its log as they were. A stamp
// that its times cannot tell from the next write is dropped, not kept: the whole read is made again
// on a new connection each time, each waiting once, and answers that the store kept changing.
TEST(StoreStampTest, AStampTheTimesCannotTellFromTheNextCheckpointIsDropped) {
  const CoarseTimes coarse;
  for (const ToolStore& store : test_support::tool_stores()) {
    SCOPED_TRACE(store.name);
    ToolHome home;
    const std::filesystem::path path = home.home / store.path;
    std::filesystem::create_directories(path.parent_path());
    test_support::ForkedChild tool(
        [&](int ready, int orders) { return checkpoint_on_every_order(store, path, ready, orders); });
    ASSERT_EQ(tool.wait_ready(), 'r');
    std::string reports;
    const auto tool_writes = [&] {
      tool.order('w');
      reports += tool.wait_ready();
    };
    std::set<std::uint64_t> connections;
    const AfterTimeWait after_wait(tool_writes);
    ReadStartHook hook([&](const ReadStart& start) {
      if (start.refused || !start.store.ends_with(store.path)) return;
      connections.insert(start.connection);
      tool_writes();
    });
    const int waits_before = time_waits_for_testing();
    const auto output = store.load(home.home.context(test_support::fixture_now()));
    const Answer answer = answer_of(store, output);
    EXPECT_TRUE(answer.refused) << "answered " << answer.ids.size() << " rows, " << answer.problem;
    EXPECT_EQ(answer.problem, "");
    EXPECT_EQ(time_waits_for_testing() - waits_before, kStoreReadAttempts);
    EXPECT_EQ(connections.size(), 0u) << "a read transaction began against a stamp the times could not tell";
    EXPECT_EQ(reports, std::string(static_cast<std::size_t>(kStoreReadAttempts), 'w'));
  }
}

// The few seconds a whole read is given hold every wait in it, the waits for the times to tell
// among them: where each such wait takes long (here it lets the tool write, then lasts 1.2 s), the
// read gives up once its time is spent, after three waits at most rather than one per attempt.
TEST(StoreStampTest, AWholeReadsBoundHoldsItsWaitsForTheTimes) {
  const CoarseTimes coarse;
  const ToolStore& store = test_support::tool_stores()[0];
  ToolHome home;
  const std::filesystem::path path = home.home / store.path;
  std::filesystem::create_directories(path.parent_path());
  test_support::ForkedChild tool(
      [&](int ready, int orders) { return checkpoint_on_every_order(store, path, ready, orders); });
  ASSERT_EQ(tool.wait_ready(), 'r');
  const auto tool_writes = [&] {
    tool.order('w');
    EXPECT_EQ(tool.wait_ready(), 'w');
  };
  const AfterTimeWait after_wait([&] {
    tool_writes();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  });
  ReadStartHook hook([&](const ReadStart& start) {
    if (!start.refused && start.store.ends_with(store.path)) tool_writes();
  });
  const int waits_before = time_waits_for_testing();
  const Answer answer = answer_of(store, store.load(home.home.context(test_support::fixture_now())));
  EXPECT_TRUE(answer.refused) << "answered " << answer.ids.size() << " rows, " << answer.problem;
  EXPECT_LE(time_waits_for_testing() - waits_before, 3);
}

// At a tick a real file system keeps (two seconds: FAT's, and the most a file server's clock may stray),
// a stamp's wait for the times to tell lasts until the tick ends, up to the whole tick. A tool that
// checkpoints its store in place as every attempt of a source's whole read begins makes each next
// attempt wait so: the few seconds the whole read is given hold those waits, and it ends within them.
TEST(StoreStampTest, AWholeReadEndsWithinItsBoundAtATwoSecondTick) {
  const TimeTick tick(std::chrono::seconds(2));
  const ToolStore& store = test_support::tool_stores()[0];
  ToolHome home;
  const std::filesystem::path path = home.home / store.path;
  std::filesystem::create_directories(path.parent_path());
  test_support::ForkedChild tool(
      [&](int ready, int orders) { return checkpoint_on_every_order(store, path, ready, orders); });
  ASSERT_EQ(tool.wait_ready(), 'r');
  const auto tool_writes = [&] {
    tool.order('w');
    EXPECT_EQ(tool.wait_ready(), 'w');
  };
  ReadStartHook hook([&](const ReadStart& start) {
    if (!start.refused && start.store.ends_with(store.path)) tool_writes();
  });
  // Just past the start of a tick, the tool writes: the first attempt waits most of a tick, and the
  // next, after the tool wrote again, would wait past the bound.
  for (;;) {
    const auto into_tick = std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(2);
    if (into_tick > std::chrono::milliseconds(50) && into_tick < std::chrono::milliseconds(150)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tool_writes();
  const int waits_before = time_waits_for_testing();
  const auto started = std::chrono::steady_clock::now();
  const Answer answer = answer_of(store, store.load(home.home.context(test_support::fixture_now())));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(time_waits_for_testing() - waits_before, 2);
  EXPECT_LT(took, std::chrono::milliseconds(3400)) << "the waits for the times were not held to the bound";
  EXPECT_TRUE(answer.refused) << "answered " << answer.ids.size() << " rows, " << answer.problem;
}

// A tool that keeps writing, its log emptied by each checkpoint, while one connection reads it
// statement after statement: before each statement, and while a stamp waits for the times to tell.
// The connection waits once, and then no more while the tool keeps writing, rather than at every
// stamp; each statement gives the rows or says that the store changed. A new connection, once the
// tool rests, waits once again and reads the rows.
TEST(StoreStampTest, AConnectionWaitsForTheTimesOnceWhileAToolKeepsWriting) {
  const CoarseTimes coarse;
  for (const ToolStore& store : test_support::tool_stores()) {
    SCOPED_TRACE(store.name);
    ToolHome home;
    const std::filesystem::path path = home.home / store.path;
    std::filesystem::create_directories(path.parent_path());
    test_support::ForkedChild tool(
        [&](int ready, int orders) { return checkpoint_on_every_order(store, path, ready, orders); });
    ASSERT_EQ(tool.wait_ready(), 'r');
    bool writing = false;
    std::string reports;
    const auto tool_writes = [&] {
      tool.order('w');
      reports += tool.wait_ready();
    };
    const AfterTimeWait after_wait([&] {
      if (writing) tool_writes();
    });
    {
      auto db = open_read_only_sqlite(path);
      ASSERT_TRUE(db) << db.error();
      const int waits_before = time_waits_for_testing();
      writing = true;
      for (int round = 0; round < 8; ++round) {
        tool_writes();
        std::vector<std::string> ids;
        const Status read = [&]() -> Status {
          auto statement = KELDANE_TRY(SqliteStatement::prepare(db->get(), store.ids));
          while (KELDANE_TRY(statement.step())) ids.push_back(statement.text(0).value_or(""));
          return {};
        }();
        if (read) {
          EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), ids_of(store, 5)) << "round " << round;
        } else {
          EXPECT_EQ(read.error(), kStoreChangedWhileRead) << "round " << round;
        }
      }
      writing = false;
      EXPECT_EQ(time_waits_for_testing() - waits_before, 1);
      EXPECT_EQ(reports, std::string(9, 'w'));
    }
    const int waits_before = time_waits_for_testing();
    const auto ids = ids_by_statement(store, path, [] {});
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), ids_of(store, 5));
    EXPECT_EQ(time_waits_for_testing() - waits_before, 1);
  }
}

}  // namespace
}  // namespace keldane::connectors
