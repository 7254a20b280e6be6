// A tool in exclusive locking mode holds a log of a gigabyte that it never checkpoints, idle and
// then writing. Every snapshot through keldane-invoke answers: Codex reads its thread, or names why
// its store could not be read whole in time; never a hang, never a torn list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "connectors/store_access.hpp"
#include "model/json/json.hpp"
#include "support/fixture_home.hpp"
#include "support/invoke.hpp"
#include "support/six_stores.hpp"

namespace keldane::connectors {
namespace {

// The tool: fills the log with a gigabyte in commits of a megabyte, says so, then waits; once
// asked, it commits a row every few milliseconds until it is ended.
constexpr std::string_view kTool = R"py(
import os, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA locking_mode=EXCLUSIVE")
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA wal_autocheckpoint=0")
db.execute("CREATE TABLE IF NOT EXISTS junk (b BLOB)")
for _ in range(1024):
    db.execute("INSERT INTO junk VALUES (zeroblob(1024 * 1024 - 200))")
open(sys.argv[2], "w").close()
while not os.path.exists(sys.argv[3]):
    time.sleep(0.05)
while True:
    db.execute("INSERT INTO junk VALUES (zeroblob(16000))")
    time.sleep(0.005)
)py";

class LiveTool {
 public:
  LiveTool(const test_support::FixtureHome& home, const std::filesystem::path& store)
      : ready_(home / "tool-ready"), write_(home / "tool-write") {
    const auto script = home.write("tool.py", kTool);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), store.c_str(), ready_.c_str(), write_.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~LiveTool() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveTool(const LiveTool&) = delete;
  LiveTool& operator=(const LiveTool&) = delete;

  bool wait_ready() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!std::filesystem::exists(ready_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  void start_writing() const { std::FILE* file = std::fopen(write_.c_str(), "w"); if (file != nullptr) std::fclose(file); }

 private:
  std::filesystem::path ready_;
  std::filesystem::path write_;
  pid_t pid_ = -1;
};

// One snapshot: Codex answers with its thread, or names why its store could not be read whole.
void expect_snapshot_answers(const test_support::FixtureHome& home, const std::string& phase) {
  const auto started = std::chrono::steady_clock::now();
  const auto result = keldane::testing::invoke_command(home.path(), "load_snapshot", "{}");
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ load_snapshot " << phase << ": " << took << " s ]\n";
  ASSERT_EQ(result.status.code, 0) << result.err;
  const auto snapshot = json::read_text<json::Value>(result.out);
  ASSERT_TRUE(snapshot) << snapshot.error();
  const json::Value& codex = (*snapshot)["providers"][0];
  ASSERT_EQ(codex["provider"], "codex");
  if (codex["state"] == "ready") {
    EXPECT_NE(json::to_compact(*snapshot).find(test_support::kCodexId), std::string::npos);
    return;
  }
  EXPECT_EQ(codex["state"], "degraded") << json::to_compact(codex);
  const std::string message = codex["message"].is_string() ? codex["message"].get<std::string>() : "";
  EXPECT_TRUE(message.ends_with(kStoreReadOutOfTime) || message.ends_with(kStoreChangedWhileRead)) << message;
}

TEST(LargeLogInvokeTest, ASnapshotBesideAGigabyteLogHeldByItsToolAnswersOrNamesWhy) {
  test_support::FixtureHome home;
  test_support::write_six_stores(home, test_support::Clock{std::chrono::system_clock::now()});
  LiveTool tool(home, home / ".codex/state_5.sqlite");
  ASSERT_TRUE(tool.wait_ready()) << "the tool did not write its log";
  ASSERT_GT(std::filesystem::file_size(home / ".codex/state_5.sqlite-wal"), std::uintmax_t{1} << 30);
  for (int i = 0; i < 3; ++i) expect_snapshot_answers(home, "idle");
  tool.start_writing();
  for (int i = 0; i < 3; ++i) expect_snapshot_answers(home, "writing");
}

}  // namespace
}  // namespace keldane::connectors
