#include "connectors/store_access.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/sqlite_copy.hpp"
#include "support/fixture_home.hpp"
#include "support/scoped_env.hpp"

namespace keldane::connectors {
namespace {

using test_support::FixtureHome;

constexpr std::string_view kChangedWhileCopied = "저장소가 복사하는 동안 계속 바뀌어 온전한 사본을 만들지 못했습니다.";

// A fixture home with the application's data folder inside it.
struct ToolHome {
  FixtureHome home;
  std::filesystem::path data = home / "data";
  test_support::ScopedEnv data_home{"XDG_DATA_HOME", data.c_str()};

  std::filesystem::path tool(std::string_view folder) const { return home.make_dir(folder); }
  std::filesystem::path keldane() const {
    std::filesystem::create_directories(data / "keldane");
    return data / "keldane";
  }
  // The private copies that exist now.
  std::vector<std::filesystem::path> copies() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(keldane())) found.push_back(entry.path());
    return found;
  }
};

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Name, size, modification time and content of every entry below a folder.
std::vector<std::string> tree_state(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::string line = std::filesystem::relative(entry.path(), folder).string() + " " + std::to_string(info.st_size) +
                       " " + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    if (S_ISREG(info.st_mode)) line += " " + std::to_string(std::hash<std::string>{}(read_bytes(entry.path())));
    entries.push_back(std::move(line));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

int exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// The values of column a of table t, as a caller reads them.
Result<std::vector<std::int64_t>> read_rows(const std::filesystem::path& path) {
  auto db = KELDANE_TRY(open_read_only_sqlite(path));
  auto select = KELDANE_TRY(SqliteStatement::prepare(db.get(), "SELECT a FROM t ORDER BY a"));
  std::vector<std::int64_t> values;
  while (KELDANE_TRY(select.step())) values.push_back(select.integer(0).value_or(-1));
  return values;
}

// The files a writer leaves when it stops without a checkpoint: its store, its log (which alone
// holds table t and its rows 1, 2, 3) and its log index, taken while it is still open.
struct WriterFiles {
  std::string database;
  std::string log;
  std::string index;
};

WriterFiles files_with_rows_in_the_log(const std::filesystem::path& scratch) {
  sqlite3* writer = nullptr;
  EXPECT_EQ(sqlite3_open(scratch.c_str(), &writer), SQLITE_OK);
  EXPECT_EQ(exec(writer,
                 "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (a);"
                 "INSERT INTO t VALUES (1), (2), (3);"),
            SQLITE_OK);
  WriterFiles files{read_bytes(scratch), read_bytes(scratch.string() + "-wal"), read_bytes(scratch.string() + "-shm")};
  sqlite3_close(writer);
  EXPECT_GT(files.log.size(), 0u);
  EXPECT_GT(files.index.size(), 0u);
  return files;
}

// A write-ahead store whose rows 1, 2, 3 are all in the main file, as a tool leaves it on a clean exit.
std::string checkpointed_store(const std::filesystem::path& scratch) {
  test_support::run_sql(scratch, "PRAGMA journal_mode=WAL; CREATE TABLE t (a); INSERT INTO t VALUES (1), (2), (3);");
  EXPECT_FALSE(std::filesystem::exists(scratch.string() + "-wal"));
  return read_bytes(scratch);
}

std::string with_versions(std::string database, char read_version, char write_version) {
  database[18] = read_version;
  database[19] = write_version;
  return database;
}

// A child process running `body`; it is told nothing and killed when this goes.
class Child {
 public:
  // `body` gets a descriptor to write one byte to once it is ready, and one to read orders from.
  explicit Child(const std::function<int(int ready, int orders)>& body) {
    int ready[2];
    int orders[2];
    if (::pipe(ready) != 0 || ::pipe(orders) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(orders[1]);
      ::_exit(body(ready[1], orders[0]));
    }
    ::close(ready[1]);
    ::close(orders[0]);
    ready_ = ready[0];
    orders_ = orders[1];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(ready_);
    ::close(orders_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next byte the child reports, or 0 once it has gone.
  char wait_ready() const {
    char byte = 0;
    return ::read(ready_, &byte, 1) == 1 ? byte : 0;
  }
  void order(char byte) const { (void)!::write(orders_, &byte, 1); }
  // Its exit code once it ends by itself.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int orders_ = -1;
};

void report(int fd, char byte) { (void)!::write(fd, &byte, 1); }

// Every layout a tool can leave, read where it lies in the tool's folder: the rows are there and
// no file of the folder has changed in name, size, modification time or content.
TEST(ToolStoreReadTest, ReadsEveryLayoutWithoutTouchingTheToolsFolder) {
  struct Case {
    std::string_view name;
    std::string_view folder;
    std::string_view store;
    std::function<void(const std::filesystem::path& store, const WriterFiles& files, const std::string& clean)> lay;
  };
  const Case cases[] = {
      {"a log without its index, as a writer in exclusive mode leaves it", ".codex", "logs_2.sqlite",
       [](const auto& store, const auto& files, const auto&) {
         write_bytes(store, files.database);
         write_bytes(store.string() + "-wal", files.log);
       }},
      {"an empty index left by a tool that was killed", ".codex", "state_5.sqlite",
       [](const auto& store, const auto& files, const auto&) {
         write_bytes(store, files.database);
         write_bytes(store.string() + "-wal", files.log);
         write_bytes(store.string() + "-shm", "");
       }},
      {"a zero-filled index", ".codex", "state_5.sqlite",
       [](const auto& store, const auto& files, const auto&) {
         write_bytes(store, files.database);
         write_bytes(store.string() + "-wal", files.log);
         write_bytes(store.string() + "-shm", std::string(32768, '\0'));
       }},
      {"the index of a writer that crashed", ".hermes", "state.db",
       [](const auto& store, const auto& files, const auto&) {
         write_bytes(store, files.database);
         write_bytes(store.string() + "-wal", files.log);
         write_bytes(store.string() + "-shm", files.index);
       }},
      {"a write-ahead store whose read version byte is damaged, without a log", ".hermes", "state.db",
       [](const auto& store, const auto&, const auto& clean) { write_bytes(store, with_versions(clean, 1, 2)); }},
      {"a write-ahead store without a log beside a stale index", ".codex", "logs_2.sqlite",
       [](const auto& store, const auto&, const auto& clean) {
         write_bytes(store, clean);
         write_bytes(store.string() + "-shm", "");
       }},
      {"a rollback-journal store", ".config/Cursor/User/globalStorage", "state.vscdb",
       [](const auto& store, const auto&, const auto& clean) { write_bytes(store, with_versions(clean, 1, 1)); }},
  };
  for (const Case& c : cases) {
    ToolHome home;
    const auto files = files_with_rows_in_the_log(home.home / "scratch.sqlite");
    const auto clean = checkpointed_store(home.home / "clean.sqlite");
    const auto folder = home.tool(c.folder);
    const auto store = folder / c.store;
    c.lay(store, files, clean);
    const auto before = tree_state(folder);

    for (int read = 0; read < 2; ++read) {
      auto rows = read_rows(store);
      ASSERT_TRUE(rows) << c.name << ": " << rows.error();
      EXPECT_EQ(*rows, (std::vector<std::int64_t>{1, 2, 3})) << c.name;
      EXPECT_EQ(tree_state(folder), before) << c.name;
    }
    EXPECT_EQ(home.copies(), std::vector<std::filesystem::path>{}) << c.name << ": the private copy is removed";
  }
}

// No value of the header's version bytes, with or without a log and a stale index beside the store,
// and no store too short to have a header, makes a read create, change or delete a file there.
TEST(ToolStoreReadTest, NoHeaderValueMakesAReadWriteInTheToolsFolder) {
  ToolHome home;
  const auto files = files_with_rows_in_the_log(home.home / "scratch.sqlite");
  const auto clean = checkpointed_store(home.home / "clean.sqlite");
  std::vector<std::pair<std::string, std::string>> stores = {{"empty", ""}, {"text", "not a database at all"}};
  for (char read_version : {0, 1, 2, 3, 0x7f}) {
    for (char write_version : {0, 1, 2, 3, 0x7f}) {
      const std::string name = std::to_string(read_version) + "/" + std::to_string(write_version);
      stores.emplace_back("clean " + name, with_versions(clean, read_version, write_version));
      stores.emplace_back("logged " + name, with_versions(files.database, read_version, write_version));
    }
  }
  enum class Beside { Nothing, Log, LogAndStaleIndex, StaleIndex };
  for (const auto& [name, bytes] : stores) {
    for (Beside beside : {Beside::Nothing, Beside::Log, Beside::LogAndStaleIndex, Beside::StaleIndex}) {
      const auto folder = home.home / ".hermes";
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      const auto store = folder / "state.db";
      write_bytes(store, bytes);
      if (beside == Beside::Log || beside == Beside::LogAndStaleIndex) write_bytes(store.string() + "-wal", files.log);
      if (beside == Beside::LogAndStaleIndex || beside == Beside::StaleIndex) {
        write_bytes(store.string() + "-shm", files.index);
      }
      const auto before = tree_state(folder);
      (void)read_rows(store);
      EXPECT_EQ(tree_state(folder), before) << name << " with " << static_cast<int>(beside) << " beside it";
    }
  }
  EXPECT_EQ(home.copies(), std::vector<std::filesystem::path>{});
}

// A store that must be copied but is over the copy limit is not copied: its source says why.
TEST(ToolStoreReadTest, AStoreOverTheCopyLimitMakesItsSourceDegradedWithTheReason) {
  ToolHome home;
  const ScopedPrivateCopyLimit limit(std::uint64_t{1} << 20);
  const auto folder = home.tool(".codex");
  const auto store = folder / "state_5.sqlite";
  {
    const auto scratch = home.home / "scratch.sqlite";
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(scratch.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(exec(writer,
                   "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                   "CREATE TABLE threads (id TEXT PRIMARY KEY, created_at INTEGER, updated_at INTEGER, source TEXT, "
                   "cwd TEXT, title TEXT, archived INTEGER, model TEXT, cli_version TEXT);"
                   "CREATE TABLE padding (b); INSERT INTO padding VALUES (randomblob(1500000));"),
              SQLITE_OK);
    write_bytes(store, read_bytes(scratch));
    write_bytes(store.string() + "-wal", read_bytes(scratch.string() + "-wal"));
    sqlite3_close(writer);
  }
  const auto before = tree_state(folder);

  const auto output = codex::load(home.home.context(test_support::fixture_now()));
  EXPECT_TRUE(output.installed);
  EXPECT_TRUE(output.sessions.empty());
  EXPECT_EQ(output.message,
            "읽기 전용 인덱스를 열지 못했습니다: 로그 색인을 열어 둔 도구가 없는 저장소는 사본으로 읽는데, 저장소와 로그가 "
            "2 MiB로 사본 한도 1 MiB를 넘어 읽지 않았습니다.");
  EXPECT_EQ(tree_state(folder), before);
  EXPECT_EQ(home.copies(), std::vector<std::filesystem::path>{});

  // Under the limit the same store is read.
  const ScopedPrivateCopyLimit larger(std::uint64_t{4} << 20);
  EXPECT_EQ(codex::load(home.home.context(test_support::fixture_now())).message, std::nullopt);
  EXPECT_EQ(tree_state(folder), before);
}

// Every open of the same store while a scope lives reads one private copy, on any thread; a changed
// source gets a new copy in place of the old one; the copy goes when the scope ends.
TEST(ToolStoreReadTest, OpensOfOneStoreShareOneCopyWhileAScopeLives) {
  ToolHome home;
  const auto files = files_with_rows_in_the_log(home.home / "scratch.sqlite");
  const auto store = home.tool(".hermes") / "state.db";
  write_bytes(store, files.database);
  write_bytes(store.string() + "-wal", files.log);
  Result<SqliteConnection> still_open = fail(std::string("not opened"));
  {
    const StoreReadScope scope;
    for (int open = 0; open < 3; ++open) {
      EXPECT_EQ(read_rows(store).value_or(std::vector<std::int64_t>{}), (std::vector<std::int64_t>{1, 2, 3}));
    }
    const auto first = home.copies();
    ASSERT_EQ(first.size(), 1u) << "one copy, kept between the opens";
    struct stat info {};
    ASSERT_EQ(::stat(first[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((first[0] / "state.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::vector<std::thread> readers;
    std::vector<std::vector<std::int64_t>> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      readers.emplace_back([&, i] { seen[i] = read_rows(store).value_or(std::vector<std::int64_t>{}); });
    }
    for (auto& reader : readers) reader.join();
    for (const auto& rows : seen) EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(home.copies(), first) << "the threads read the same copy";

    // The tool wrote again: the next open copies anew and the old copy goes.
    write_bytes(store.string() + "-wal", files.log + std::string(100, '\0'));
    EXPECT_EQ(read_rows(store).value_or(std::vector<std::int64_t>{}), (std::vector<std::int64_t>{1, 2, 3}));
    const auto second = home.copies();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);

    {
      const StoreReadScope inner;
    }
    EXPECT_EQ(home.copies(), second) << "an inner scope ending leaves the copy to the outer one";
    still_open = open_read_only_sqlite(store);
    ASSERT_TRUE(still_open) << still_open.error();
  }
  EXPECT_EQ(home.copies().size(), 1u) << "a connection still open keeps its copy";
  still_open->reset();
  EXPECT_EQ(home.copies(), std::vector<std::filesystem::path>{}) << "the copy is removed with its last reader";

  // Without a scope a copy lives only as long as its connections.
  auto first = open_read_only_sqlite(store);
  auto second = open_read_only_sqlite(store);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(home.copies().size(), 1u) << "open connections share the copy";
  first->reset();
  EXPECT_EQ(home.copies().size(), 1u);
  second->reset();
  EXPECT_EQ(home.copies(), std::vector<std::filesystem::path>{});
}

// A tool running in another process holds its index: its store is read in place, the rows only its
// log holds are seen, and it goes on writing. A second open while the first is open must not drop
// the first one's locks (closing any descriptor of a file drops all of this process's locks on it),
// so the index stays held after the tool has gone.
TEST(ToolStoreReadTest, ReadsALiveToolsStoreInPlaceAndKeepsItsLocks) {
  ToolHome home;
  const auto store = home.tool(".codex") / "state_5.sqlite";
  Child tool([&](int ready, int orders) {
    sqlite3* db = nullptr;
    if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
    if (exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (a);"
                 "INSERT INTO t VALUES (1), (2), (3);") != SQLITE_OK) {
      return 2;
    }
    report(ready, 'r');
    char order = 0;
    while (::read(orders, &order, 1) == 1 && order == 'w') {
      report(ready, exec(db, "INSERT INTO t VALUES (4)") == SQLITE_OK ? 'w' : 'x');
    }
    sqlite3_close(db);
    return 0;
  });
  ASSERT_EQ(tool.wait_ready(), 'r');
  ASSERT_TRUE(std::filesystem::exists(store.string() + "-shm"));

  auto first = open_read_only_sqlite(store);
  ASSERT_TRUE(first) << first.error();
  auto count = [](sqlite3* db) {
    auto select = SqliteStatement::prepare(db, "SELECT COUNT(*) FROM t");
    return select && select->step().value_or(false) ? select->integer(0).value_or(-1) : -1;
  };
  EXPECT_EQ(count(first->get()), 3);
  EXPECT_EQ(home.copies(), std::vector<std::filesystem::path>{}) << "read in place";
  tool.order('w');
  EXPECT_EQ(tool.wait_ready(), 'w') << "the tool still writes";
  EXPECT_EQ(count(first->get()), 4);

  tool.order('q');
  EXPECT_EQ(tool.wait_exit(), 0);
  auto second = open_read_only_sqlite(store);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(count(second->get()), 4);
  EXPECT_EQ(home.copies(), std::vector<std::filesystem::path>{}) << "the index is held by this process";

  Child prober([&](int ready, int) {
    const int fd = ::open((store.string() + "-shm").c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 128;
    lock.l_len = 1;
    const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_RDLCK;
    report(ready, held ? 'h' : 'n');
    return 0;
  });
  EXPECT_EQ(prober.wait_ready(), 'h') << "the first connection's hold on the index was dropped";
  EXPECT_EQ(count(first->get()), 4);
}

// A writer in exclusive locking mode keeps its log index in memory and rewrites its store and log
// while they are copied: with a checkpoint every few pages, its log restarts between the copy of
// the store and the copy of the log. Every read is whole or fails cleanly; none sees a torn copy.
TEST(ToolStoreReadTest, NeverReadsATornCopyOfAStoreBeingWritten) {
  ToolHome home;
  const auto store = home.tool(".codex") / "logs_2.sqlite";
  Child writer([&](int ready, int) {
    sqlite3* db = nullptr;
    if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
    // Eight MiB that never change make the store slow enough to copy for the log to move meanwhile.
    if (exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=4;"
                 "CREATE TABLE t (a, b); CREATE TABLE padding (b);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                 "INSERT INTO padding SELECT randomblob(4000) FROM n; PRAGMA wal_checkpoint(TRUNCATE);") != SQLITE_OK) {
      return 2;
    }
    // Ten rows in, ten rows out past 300 rows, each time one transaction: a whole read sees a
    // multiple of ten. Bursts of five leave quiet spells between them.
    const std::string batch =
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
        "INSERT INTO t SELECT i, randomblob(50 + abs(random() % 200)) FROM n; "
        "DELETE FROM t WHERE rowid IN (SELECT rowid FROM t ORDER BY rowid LIMIT 10) AND (SELECT COUNT(*) FROM t) > 300;"
        "COMMIT;";
    for (int round = 0;; ++round) {
      if (exec(db, batch) != SQLITE_OK) return 3;
      if (round == 0) report(ready, 'r');
      if (round % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ASSERT_EQ(writer.wait_ready(), 'r');
  ASSERT_TRUE(std::filesystem::exists(store.string() + "-wal"));
  ASSERT_FALSE(std::filesystem::exists(store.string() + "-shm"));

  constexpr int kReads = 200;
  int whole = 0;
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int read = 0; read < kReads && std::chrono::steady_clock::now() < deadline; ++read) {
    auto db = open_read_only_sqlite(store);
    if (!db) {
      EXPECT_EQ(db.error(), kChangedWhileCopied);
      ++refused;
      continue;
    }
    auto counted = SqliteStatement::prepare(db->get(), "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(counted) << "read " << read << ": " << counted.error();
    auto row = counted->step();
    ASSERT_TRUE(row && *row) << "read " << read << ": " << (row ? "no row" : row.error());
    const auto rows = counted->integer(0).value_or(-1);
    EXPECT_EQ(rows % 10, 0) << "read " << read << " saw " << rows << " rows";
    auto check = SqliteStatement::prepare(db->get(), "PRAGMA quick_check(t)");
    ASSERT_TRUE(check) << check.error();
    auto checked = check->step();
    ASSERT_TRUE(checked && *checked) << "read " << read << ": " << (checked ? "no row" : checked.error());
    EXPECT_EQ(check->text(0), "ok") << "read " << read;
    ++whole;
  }
  EXPECT_GE(whole, kReads / 2) << refused << " reads were refused";
  EXPECT_EQ(whole + refused, kReads) << "the reads ran out of time";
  EXPECT_EQ(home.copies(), std::vector<std::filesystem::path>{});
}

}  // namespace
}  // namespace keldane::connectors
