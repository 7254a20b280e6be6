#include "codex_dispatch/ledger/worker_record.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>

#include "codex_dispatch/ledger/worker_stand_in.hpp"
#include "platform/process_liveness.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace keldane::codex_dispatch::ledger {
namespace {

using test_support::ended_pid;

const std::string kKey = "kdl-codex-0123456789abcdef01234567";
const std::string kThread = "019b0000-0000-7000-8000-0000000000aa";

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }
std::uint64_t own_start() { return platform::process_start_time(::getpid()).value_or(0); }

// How one process of the pair is found when the run is read. `another_process`: a live process, with
// its real start time, that is no night worker (this test binary).
enum class Found { alive, ended, pid_reused, zombie, start_unknown_alive, start_unknown_ended, another_process };

// The one night worker at work that every `alive` names.
const testing::WorkerStandIn& stand_in() {
  static const testing::WorkerStandIn worker;
  return worker;
}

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
    case Found::alive: named = {stand_in().pid, stand_in().started, 0}; return;
    case Found::ended: named = {ended_pid(), 12345, 0}; return;
    case Found::pid_reused: named = {stand_in().pid, stand_in().started + 1, 0}; return;
    case Found::start_unknown_alive: named = {stand_in().pid, 0, 0}; return;
    case Found::another_process: named = {own_pid(), own_start(), 0}; return;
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
  return {std::move(turn), worker.pid, worker.started, server.pid, server.started, "2026-12-15T00:30:00Z", std::nullopt};
}

// A turn has ended when both its worker and its app-server are gone, each known by pid and start
// time: a pid taken by another process is gone too, and a live pid whose start time was never read
// is taken for the same process when it is a night worker. A pid alive with its recorded start time
// that is no night worker (PID 1, this test) is a damaged record: the turn is not running.
TEST(CodexWorkerRecordTest, ATurnEndsOnlyWhenItsWorkerAndServerAreBothGone) {
  struct Case {
    const char* name;
    Found worker;
    Found server;
    std::optional<std::string_view> reason;  // none: still running
  };
  const std::vector<Case> cases = {
      {"both alive", Found::alive, Found::alive, std::nullopt},
      {"worker killed, server alive", Found::ended, Found::alive, std::nullopt},
      {"worker alive, server gone", Found::alive, Found::ended, std::nullopt},
      {"both killed", Found::ended, Found::ended, kWorkersGone},
      {"both pids taken by another process", Found::pid_reused, Found::pid_reused, kWorkersGone},
      {"worker a zombie, server gone", Found::zombie, Found::ended, kWorkersGone},
      {"start times unknown, alive", Found::start_unknown_alive, Found::start_unknown_alive, std::nullopt},
      {"start times unknown, gone", Found::start_unknown_ended, Found::start_unknown_ended, kWorkersGone},
      {"both name a live process that is no night worker", Found::another_process, Found::another_process,
       kWorkerNotOurs},
      {"the worker is one, its server a night worker", Found::another_process, Found::alive, kWorkerNotOurs},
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
    const auto damage = settle_abandoned(markers, kThread, dir.path());
    EXPECT_EQ(markers[0].status, c.reason ? "failed" : "inProgress");
    EXPECT_EQ(markers[0].error, c.reason ? std::optional(std::string(*c.reason)) : std::nullopt);
    EXPECT_EQ(markers[0].events.empty(), !c.reason);
    EXPECT_EQ(damage.size(), c.reason == kWorkerNotOurs ? 1u : 0u);
  }
}

// PID 1 with its real start time never ends: a record naming it is damage, never a run for ever.
TEST(CodexWorkerRecordTest, ARecordNamingPidOneIsDamage) {
  const auto init_start = platform::process_start_time(1);
  ASSERT_TRUE(init_start);
  keldane::testing::TempDir dir;
  ASSERT_TRUE(record_worker_at(dir.path(), kKey, kThread, {"turn-1", 1, *init_start, 1, *init_start, "x", {}}));
  std::vector<RunMarker> markers{in_progress("turn-1")};
  const auto damage = settle_abandoned(markers, kThread, dir.path());
  EXPECT_EQ(markers[0].status, "failed");
  EXPECT_EQ(markers[0].error, std::string(kWorkerNotOurs));
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_NE(damage[0].find(kKey), std::string::npos);
}

// The worker records the end of its turn once its server is stopped: a turn its rollout still
// shows in progress has ended then, whatever its processes are doing, and takes that time.
TEST(CodexWorkerRecordTest, AnEndOnRecordEndsTheTurn) {
  keldane::testing::TempDir dir;
  const auto& worker = stand_in();
  ASSERT_TRUE(record_worker_at(dir.path(), kKey, kThread, worker.pair(std::nullopt)));
  ASSERT_TRUE(record_turn_at(dir.path(), kKey, worker.pid, "turn-1"));
  std::vector<RunMarker> markers{in_progress("turn-1")};
  settle_abandoned(markers, kThread, dir.path());
  ASSERT_EQ(markers[0].status, "inProgress");

  EXPECT_FALSE(record_end_at(dir.path(), kKey, worker.pid + 1, "2026-12-15T01:00:00Z")) << "another worker";
  ASSERT_TRUE(record_end_at(dir.path(), kKey, worker.pid, "2026-12-15T01:00:00Z"));
  settle_abandoned(markers, kThread, dir.path());
  EXPECT_EQ(markers[0].status, "failed");
  EXPECT_EQ(markers[0].error, std::string(kWorkerEnded));
  EXPECT_EQ(markers[0].completed_at, "2026-12-15T01:00:00Z");

  // A killed turn ends where its rollout ends.
  Named gone;
  name(gone, Found::ended);
  ASSERT_TRUE(record_worker_at(dir.path(), kKey, kThread, pair_of(gone, gone, "turn-2")));
  auto killed = in_progress("turn-2");
  killed.last_written_at = "2026-12-15T02:00:00Z";
  std::vector<RunMarker> later{killed};
  settle_abandoned(later, kThread, dir.path());
  EXPECT_EQ(later[0].error, std::string(kWorkersGone));
  EXPECT_EQ(later[0].completed_at, "2026-12-15T02:00:00Z");
}

// A record that cannot be read keeps no turn running: each kind of damage reads failed with the
// damage named, and is noted for the run history's warnings.
TEST(CodexWorkerRecordTest, EveryDamagedRecordIsDamageAndNoRun) {
  const auto& worker = stand_in();
  const std::string pid = std::to_string(worker.pid);
  const std::string start = std::to_string(worker.started);
  const auto pair = [&](std::string worker_pid, std::string server_pid = "") {
    if (server_pid.empty()) server_pid = pid;
    return R"({"turn_id":"turn-1","worker_pid":)" + worker_pid + R"(,"worker_started":)" + start +
           R"(,"server_pid":)" + server_pid + R"(,"server_started":)" + start + R"(,"recorded_at":"x"})";
  };
  const auto record = [&](std::string workers, std::string version = "1", std::string key = kKey) {
    return R"({"version":)" + version + R"(,"idempotency_key":")" + key + R"(","thread_id":")" + kThread +
           R"(","workers":[)" + workers + "]}";
  };
  const std::string whole = record(pair(pid));
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + pair(pid);
  enum class Kind { bytes, folder, link, fifo };
  struct Case {
    const char* name;
    Kind kind;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"truncated", Kind::bytes, whole.substr(0, whole.size() / 2)},
      {"empty", Kind::bytes, ""},
      {"a NUL byte", Kind::bytes, whole.substr(0, 10) + std::string(1, '\0') + whole.substr(10)},
      {"bad UTF-8", Kind::bytes, record(pair(pid)).replace(whole.find("\"recorded_at\":\"x") + 15, 1, "\xC3\x28")},
      {"another version", Kind::bytes, record(pair(pid), "2")},
      {"nine workers", Kind::bytes, record(nine)},
      {"a worker pid of 0", Kind::bytes, record(pair("0"))},
      {"a server pid above the kernel's limit", Kind::bytes, record(pair(pid, "4194305"))},
      {"a negative pid", Kind::bytes, record(pair("-1"))},
      {"a pid past 32 bits", Kind::bytes, record(pair("4294967297"))},
      {"another key", Kind::bytes, record(pair(pid), "1", "kdl-codex-ffff")},
      {"not an object", Kind::bytes, "[]"},
      {"a field missing", Kind::bytes, R"({"version":1,"idempotency_key":")" + kKey + R"(","workers":[]})"},
      {"a field twice", Kind::bytes, whole.substr(0, whole.size() - 1) + R"(,"version":1})"},
      {"text after the value", Kind::bytes, whole + "{}"},
      {"past the size cap", Kind::bytes, whole + std::string(70 * 1024, ' ')},
      {"a folder", Kind::folder, ""},
      {"a link to a good record", Kind::link, whole},
      {"a named pipe", Kind::fifo, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    const auto file = dir.path() / (kKey + ".json");
    switch (c.kind) {
      case Kind::bytes: std::ofstream(file, std::ios::binary) << c.bytes; break;
      case Kind::folder: std::filesystem::create_directory(file); break;
      case Kind::link:
        std::ofstream(dir.path() / "elsewhere.json") << c.bytes;
        std::filesystem::create_symlink(dir.path() / "elsewhere.json", file);
        break;
      case Kind::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
    }
    EXPECT_FALSE(read_worker_record_at(dir.path(), kKey));
    std::vector<RunMarker> markers{in_progress("turn-1")};
    const auto damage = settle_abandoned(markers, kThread, dir.path());
    EXPECT_EQ(markers[0].status, "failed");
    ASSERT_TRUE(markers[0].error);
    EXPECT_TRUE(markers[0].error->starts_with(kWorkerRecordDamaged)) << *markers[0].error;
    EXPECT_EQ(damage.size(), 1u);
  }
  // The same record whole is a run at work.
  keldane::testing::TempDir dir;
  std::ofstream(dir.path() / (kKey + ".json")) << whole;
  std::vector<RunMarker> markers{in_progress("turn-1")};
  EXPECT_TRUE(settle_abandoned(markers, kThread, dir.path()).empty());
  EXPECT_EQ(markers[0].status, "inProgress");
}

// Which turn a recorded pair stands for: the turn it named; the key's newest turn for a pair killed
// before Codex answered the start; never another thread's turn, a finished turn, another key's, or
// an earlier turn of the key. A turn whose own pair is not on record is not running either.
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
      {"another turn named", {in_progress("turn-1")}, "turn-2", kThread, {"failed"}},
      {"unnamed pair, the newest turn only", {in_progress("turn-0"), in_progress("turn-1")}, std::nullopt, kThread,
       {"failed", "failed"}},
      {"another thread's record", {in_progress("turn-1")}, "turn-1", "019b-other", {"failed"}},
      {"a finished turn stays finished", {finished}, "turn-1", kThread, {"completed"}},
      {"another key", {in_progress("turn-1", "kdl-codex-ffff")}, "turn-1", kThread, {"failed"}},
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
  // The same cases with the pair at work: only its own turn runs on.
  keldane::testing::TempDir dir;
  ASSERT_TRUE(record_worker_at(dir.path(), kKey, kThread, stand_in().pair(std::nullopt)));
  std::vector<RunMarker> markers{in_progress("turn-0"), in_progress("turn-1"), in_progress("turn-9", "kdl-codex-ffff")};
  settle_abandoned(markers, kThread, dir.path());
  EXPECT_EQ(markers[0].status, "failed") << "an earlier turn of the key";
  EXPECT_EQ(markers[0].error, std::string(kWorkerNotRecorded));
  EXPECT_EQ(markers[1].status, "inProgress") << "the newest turn of the key";
  EXPECT_EQ(markers[2].status, "failed") << "a key with no record";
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
  for (const auto* key : {"kdl-codex-", "kdl-codex-../x", "kdl-codex-a/b", "other-0123"}) {
    EXPECT_FALSE(is_worker_record_key(key)) << key;
    EXPECT_FALSE(record_worker_at(dir.path(), key, kThread, pair_of(alive, alive, std::nullopt))) << key;
  }
}

}  // namespace
}  // namespace keldane::codex_dispatch::ledger
