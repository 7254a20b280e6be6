#include "codex_dispatch/ledger/worker_record.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/process_liveness.hpp"
#include "support/temp_dir.hpp"

namespace keldane::codex_dispatch::ledger {
namespace {

const std::string kKey = "kdl-codex-0123456789abcdef01234567";
const std::string kThread = "019b0000-0000-7000-8000-0000000000aa";

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }
std::uint64_t own_start() { return platform::process_start_time(::getpid()).value_or(0); }

// A pid that named a process which has ended and been collected.
std::uint32_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// How one process of the pair is found when the run is read.
enum class Found { alive, ended, pid_reused, zombie, start_unknown_alive, start_unknown_ended };

// A process as the record names it; a zombie is left uncollected until `reap` runs.
struct Named {
  std::uint32_t pid = 0;
  std::uint64_t started = 0;
  pid_t zombie = 0;
  ~Named() {
    if (zombie > 0) ::waitpid(zombie, nullptr, 0);
  }
};

void name(Named& named, Found found) {
  switch (found) {
    case Found::alive: named = {own_pid(), own_start(), 0}; return;
    case Found::ended: named = {ended_pid(), 12345, 0}; return;
    case Found::pid_reused: named = {own_pid(), own_start() + 1, 0}; return;
    case Found::start_unknown_alive: named = {own_pid(), 0, 0}; return;
    case Found::start_unknown_ended: named = {ended_pid(), 0, 0}; return;
    case Found::zombie: {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      // Until its state reads Z, it may still be running.
      for (int tries = 0; tries < 200; ++tries) {
        const auto stat = platform::read_process_stat(child);
        if (stat && stat->state == 'Z') break;
        ::usleep(10'000);
      }
      named.pid = static_cast<std::uint32_t>(child);
      named.started = platform::process_start_time(child).value_or(0);
      named.zombie = child;
      return;
    }
  }
}

RunMarker in_progress(std::string turn, std::string key = kKey) {
  RunMarker marker;
  marker.client_id = std::move(key);
  marker.turn_id = std::move(turn);
  marker.status = "inProgress";
  return marker;
}

CodexTurnWorker pair_of(const Named& worker, const Named& server, std::optional<std::string> turn) {
  return {std::move(turn), worker.pid, worker.started, server.pid, server.started, "2026-12-15T00:30:00Z"};
}

// A turn has ended when both its worker and its app-server are gone, each known by pid and start
// time: a pid taken by another process is gone too, and a live pid whose start time was never read
// is taken for the same process.
TEST(CodexWorkerRecordTest, ATurnEndsOnlyWhenItsWorkerAndServerAreBothGone) {
  struct Case {
    const char* name;
    Found worker;
    Found server;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"both alive", Found::alive, Found::alive, false},
      {"worker killed, server alive", Found::ended, Found::alive, false},
      {"worker alive, server gone", Found::alive, Found::ended, false},
      {"both killed", Found::ended, Found::ended, true},
      {"both pids taken by another process", Found::pid_reused, Found::pid_reused, true},
      {"worker a zombie, server gone", Found::zombie, Found::ended, true},
      {"start times unknown, alive", Found::start_unknown_alive, Found::start_unknown_alive, false},
      {"start times unknown, gone", Found::start_unknown_ended, Found::start_unknown_ended, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    Named worker;
    Named server;
    name(worker, c.worker);
    name(server, c.server);
    ASSERT_TRUE(record_worker_at(dir.path(), kKey, kThread, pair_of(worker, server, std::nullopt)));
    ASSERT_TRUE(record_turn_at(dir.path(), kKey, worker.pid, "turn-1"));
    std::vector<RunMarker> markers{in_progress("turn-1")};
    settle_abandoned(markers, kThread, dir.path());
    EXPECT_EQ(markers[0].status, c.ended ? "failed" : "inProgress");
    EXPECT_EQ(markers[0].error, c.ended ? std::optional(std::string(kWorkersGone)) : std::nullopt);
    EXPECT_EQ(markers[0].events.empty(), !c.ended);
  }
}

// Which turn a recorded pair stands for: the turn it named; the key's newest turn for a pair killed
// before Codex answered the start; never another thread's turn, a finished turn, another key's, or
// an earlier turn of the key whose worker is not on record.
TEST(CodexWorkerRecordTest, APairAnswersOnlyForItsOwnTurn) {
  struct Case {
    const char* name;
    std::vector<RunMarker> markers;
    std::optional<std::string> named_turn;
    std::string thread;
    std::vector<std::string> statuses;
  };
  auto finished = in_progress("turn-1");
  finished.status = "completed";
  const std::vector<Case> cases = {
      {"the named turn", {in_progress("turn-1")}, "turn-1", kThread, {"failed"}},
      {"killed before the turn was named", {in_progress("turn-1")}, std::nullopt, kThread, {"failed"}},
      {"another turn named", {in_progress("turn-1")}, "turn-2", kThread, {"inProgress"}},
      {"unnamed pair, the newest turn only", {in_progress("turn-0"), in_progress("turn-1")}, std::nullopt, kThread,
       {"inProgress", "failed"}},
      {"another thread's record", {in_progress("turn-1")}, "turn-1", "019b-other", {"inProgress"}},
      {"a finished turn stays finished", {finished}, "turn-1", kThread, {"completed"}},
      {"another key", {in_progress("turn-1", "kdl-codex-ffff")}, "turn-1", kThread, {"inProgress"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    Named gone;
    name(gone, Found::ended);
    ASSERT_TRUE(record_worker_at(dir.path(), kKey, c.thread, pair_of(gone, gone, c.named_turn)));
    auto markers = c.markers;
    settle_abandoned(markers, kThread, dir.path());
    std::vector<std::string> statuses;
    for (const auto& marker : markers) statuses.push_back(marker.status);
    EXPECT_EQ(statuses, c.statuses);
  }
}

// The record keeps the newest pairs of a key; a later worker of another thread starts it afresh;
// a damaged or foreign file is never taken for a record, and only safe keys name files.
TEST(CodexWorkerRecordTest, TheRecordIsBoundedAndReadStrictly) {
  keldane::testing::TempDir dir;
  Named alive;
  name(alive, Found::alive);
  for (std::size_t i = 0; i < kMaxRecordedWorkers + 3; ++i) {
    ASSERT_TRUE(record_worker_at(dir.path(), kKey, kThread, pair_of(alive, alive, "turn-" + std::to_string(i))));
  }
  auto record = read_worker_record_at(dir.path(), kKey);
  ASSERT_TRUE(record && *record);
  ASSERT_EQ((*record)->workers.size(), kMaxRecordedWorkers);
  EXPECT_EQ((*record)->workers.front().turn_id, "turn-3");
  EXPECT_EQ((*record)->workers.back().turn_id, "turn-10");
  EXPECT_FALSE(record_turn_at(dir.path(), kKey, alive.pid, "turn-11")) << "the newest pair has its turn already";

  ASSERT_TRUE(record_worker_at(dir.path(), kKey, "019b-other", pair_of(alive, alive, std::nullopt)));
  record = read_worker_record_at(dir.path(), kKey);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->thread_id, "019b-other");
  EXPECT_EQ((*record)->workers.size(), 1u);

  EXPECT_EQ(read_worker_record_at(dir.path(), "kdl-codex-aaaa").value_or(std::nullopt), std::nullopt);
  for (const auto* bytes : {"{", "[]", R"({"version":1,"idempotency_key":"kdl-codex-bbbb","thread_id":"t","workers":[]})"}) {
    std::ofstream(dir.path() / "kdl-codex-aaaa.json") << bytes;
    EXPECT_FALSE(read_worker_record_at(dir.path(), "kdl-codex-aaaa")) << bytes;
    std::vector<RunMarker> markers{in_progress("turn-1", "kdl-codex-aaaa")};
    settle_abandoned(markers, kThread, dir.path());
    EXPECT_EQ(markers[0].status, "inProgress") << "an unreadable record proves nothing";
  }
  for (const auto* key : {"kdl-codex-", "kdl-codex-../x", "kdl-codex-a/b", "other-0123"}) {
    EXPECT_FALSE(is_worker_record_key(key)) << key;
    EXPECT_FALSE(record_worker_at(dir.path(), key, kThread, pair_of(alive, alive, std::nullopt))) << key;
  }
}

}  // namespace
}  // namespace keldane::codex_dispatch::ledger
