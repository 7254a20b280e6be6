// Starting an approved Codex run: the fresh preflight, the detached worker (the real executable
// against a fake app-server) and the receipt, including a lost reply and a killed worker.
#include "codex_dispatch/worker/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "codex_dispatch/ledger/run_records.hpp"
#include "codex_dispatch/ledger/worker_stand_in.hpp"
#include "codex_dispatch/ledger/worker_record.hpp"
#include "codex_dispatch/preflight.hpp"
#include "codex_dispatch/worker/worker_home.hpp"
#include "planning/execution_routes.hpp"
#include "platform/process_liveness.hpp"
#include "support/process_state.hpp"

namespace keldane::codex_dispatch::worker {
namespace {

using test_support::ended_pid;

using namespace std::chrono_literals;
using model::DispatchReceiptState;
using testing::kThread;
using testing::WorkerHome;

constexpr std::string_view kStarted = "Codex가 승인한 기존 thread에 야간 turn을 시작했습니다.";
constexpr std::string_view kRecovered =
    "작업자 응답은 잃었지만 Codex rollout에서 같은 계약을 복구했습니다. 자동 재시도하지 않습니다.";
constexpr std::string_view kNoTurn =
    "Codex 야간 작업자가 시작 영수증 없이 끝났고 provider rollout에 이 계약의 turn이 없습니다. ";

struct LaunchHome : WorkerHome {
  model::ExecutionRoute route = dispatch::testing::ready_route("codex:native", model::Provider::codex);
  model::ApprovedDispatch approved;

  LaunchHome() {
    approved.draft = dispatch::testing::codex_draft(workspace, std::string(kThread));
    approved.draft.time_budget_hours = 7.5;
    approved.preflight = fresh_preflight();
    EXPECT_EQ(approved.preflight.state, model::DispatchPreflightState::ready_for_approval);
  }

  model::DispatchPreflight fresh_preflight() const {
    const auto sources = execution_routes::RouteSources::local();
    return preview(approved.draft, route,
                   local_environment(approved.draft, sources.codex, sources.codex_auth, probe_protocol(sources.codex)));
  }

  Result<model::DispatchReceipt> start() const {
    return execute_approved(approved, route, {std::filesystem::path(KELDANE_APP_PATH), kReplyWait, {}});
  }

  // The reply is late by construction, however slow the machine: the launch waits only once the
  // fake holds its turn answer back (scenario "hold_turn_response"), and then not at all.
  Result<model::DispatchReceipt> start_with_late_reply() const {
    const auto held = notes() / "codex.turn-held";
    const auto hold_until_held = [held] {
      for (int i = 0; i < 2400 && !std::filesystem::exists(held); ++i) std::this_thread::sleep_for(50ms);
    };
    return execute_approved(approved, route, {std::filesystem::path(KELDANE_APP_PATH), 0s, hold_until_held});
  }

  void release_turn() const { std::ofstream(notes() / "codex.release-turn") << ""; }
};

bool alive(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

void wait_gone(std::int64_t pid) {
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(pid)) << "worker " << pid << " still running";
}

TEST(CodexLaunchTest, StartsOnceAndASecondStartOfTheSameContractIsRefused) {
  LaunchHome f;
  f.scenario(R"("after_turn":[{"complete":true}])");
  auto receipt = f.start();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->state, DispatchReceiptState::started);
  EXPECT_EQ(receipt->task_status, "inProgress");
  EXPECT_EQ(receipt->task_id, "turn-1");
  EXPECT_EQ(receipt->turn_id, "turn-1");
  EXPECT_EQ(receipt->thread_id, kThread);
  EXPECT_EQ(receipt->session_id, kThread);
  EXPECT_EQ(receipt->board, "codex:local");
  EXPECT_EQ(receipt->adapter, "Codex app-server v2");
  EXPECT_EQ(receipt->draft_id, "draft:codex:1");
  EXPECT_EQ(receipt->idempotency_key, f.approved.preflight.idempotency_key);
  EXPECT_EQ(receipt->receipt_source, "Codex provider rollout");
  EXPECT_EQ(receipt->message, kStarted);
  EXPECT_FALSE(receipt->run_id);
  ASSERT_TRUE(receipt->worker_pid);
  wait_gone(*receipt->worker_pid);

  EXPECT_EQ(f.sent("turn/start"), 1u);

  auto again = f.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "실행 직전 Codex 사전점검이 더 이상 통과하지 않습니다. "
            "같은 계약은 Codex turn turn-1에서 이미 completed 상태입니다. 자동 재시도하지 않습니다.");
  EXPECT_EQ(f.sent("turn/start"), 1u) << "never two turns";

  auto record = ledger::load_record(kThread, f.approved.preflight.idempotency_key);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->status, "done");
}

TEST(CodexLaunchTest, RefusesWhatIsNoLongerTheApprovedRun) {
  struct Case {
    std::string name;
    std::function<void(LaunchHome&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other route", [](LaunchHome& f) { f.route.surface = model::Provider::claude; },
       "승인한 실행 경로가 Codex가 아닙니다."},
      {"other approval surface", [](LaunchHome& f) { f.approved.preflight.surface = model::Provider::hermes; },
       "승인한 실행 경로가 Codex가 아닙니다."},
      {"new session", [](LaunchHome& f) { f.approved.draft.run_mode = model::RunMode::new_session; },
       "첫 Codex 어댑터는 출처가 확인된 기존 thread만 재개합니다."},
      {"signed out", [](LaunchHome& f) { std::filesystem::remove(f.home / ".codex/auth.json"); },
       "실행 직전 Codex 사전점검이 더 이상 통과하지 않습니다. 로컬 Codex 로그인 상태를 찾지 못했습니다."},
      {"transport changed", [](LaunchHome& f) { f.approved.preflight.transport = "tcp"; },
       "승인한 Codex 계약과 실행 직전 계약이 달라졌습니다."},
      {"protocol changed",
       [](LaunchHome& f) { f.approved.preflight.protocol_requests.back().params["cwd"] = "/elsewhere"; },
       "승인한 Codex 계약과 실행 직전 계약이 달라졌습니다."},
      {"command changed", [](LaunchHome& f) { f.approved.preflight.commands.front().arguments.push_back("-i"); },
       "승인한 Codex 계약과 실행 직전 계약이 달라졌습니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHome f;
    c.spoil(f);
    auto receipt = f.start();
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), c.error);
    EXPECT_EQ(f.sent("thread/resume"), 0u) << "no worker may start";
  }

  // A passing check whose message changed is not part of the contract.
  LaunchHome f;
  f.approved.preflight.checks.front().message = "older words";
  f.scenario(R"("after_turn":[{"complete":true}])");
  auto receipt = f.start();
  ASSERT_TRUE(receipt) << receipt.error();
  wait_gone(*receipt->worker_pid);
}

TEST(CodexLaunchTest, ARefusalAtTheLastPreflightNamesEveryCheckThatFailed) {
  LaunchHome f;
  std::filesystem::remove(f.home / ".codex/auth.json");
  std::filesystem::remove_all(f.workspace);
  auto receipt = f.start();
  ASSERT_FALSE(receipt);
  // Each failed check in the preflight's own order, after the route's sentence.
  EXPECT_EQ(receipt.error(),
            "실행 직전 Codex 사전점검이 더 이상 통과하지 않습니다. 로컬 Codex 로그인 상태를 찾지 못했습니다. "
            "작업공간이 없거나 Git 저장소 루트가 아니어서 실행을 막았습니다. "
            "기존 thread의 cwd와 승인할 작업공간이 일치하지 않습니다.");
  EXPECT_EQ(f.sent("thread/resume"), 0u) << "no worker may start";
}

// A machine busy starting other tools answers the start's probe late; the start waits for it.
// Silence past that wait starts nothing and says the server's answer is not known: a later start
// may try again, where a refusal would end the run.
TEST(CodexLaunchTest, TheStartsProbeWaitsForASlowAppServer) {
  {
    LaunchHome f;
    f.scenario(R"("probe_initialize_after":8,"after_turn":[{"complete":true}])");
    auto receipt = f.start();
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->state, DispatchReceiptState::started);
    EXPECT_EQ(f.sent("turn/start"), 1u);
    wait_gone(*receipt->worker_pid);
  }
  LaunchHome f;
  f.scenario(R"("probe_initialize_after":600)");
  auto receipt = f.start();
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), kStartNotKnown);
  EXPECT_TRUE(start_not_known(receipt.error()));
  EXPECT_EQ(f.sent("thread/resume"), 0u) << "no worker may start";
  EXPECT_EQ(f.servers_running(), 0u) << "the silent server is killed";
}

TEST(CodexLaunchTest, TheWorkersErrorIsTheAnswer) {
  LaunchHome f;
  f.scenario(R"("resume_error":{"code":-32600,"message":"requires experimentalApi capability"})");
  auto receipt = f.start();
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(),
            R"(Codex 요청이 거부되었습니다: {"code":-32600,"message":"requires experimentalApi capability"})");
  EXPECT_EQ(f.sent("turn/start"), 0u);
}

TEST(CodexLaunchTest, ALateReplyIsJudgedFromTheRolloutAndNeverRetried) {
  LaunchHome f;
  f.scenario(R"("hold_turn_response":true,"after_turn":[{"sleep":30}])");
  auto receipt = f.start_with_late_reply();
  f.release_turn();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->state, DispatchReceiptState::started);
  EXPECT_EQ(receipt->task_status, "inProgress");
  EXPECT_EQ(receipt->turn_id, "turn-1");
  EXPECT_EQ(receipt->message, std::string(kRecovered) + " · 2026-12-15T00:30:00Z 시작");
  ASSERT_TRUE(receipt->worker_pid);
  EXPECT_TRUE(alive(*receipt->worker_pid)) << "the worker goes on by itself";
  ::kill(static_cast<pid_t>(*receipt->worker_pid), SIGKILL);
  wait_gone(*receipt->worker_pid);
  EXPECT_EQ(f.sent("turn/start"), 1u);
}

TEST(CodexLaunchTest, ALateReplyWithoutAMarkerIsUncertain) {
  LaunchHome f;
  f.scenario(R"("marker":false,"hold_turn_response":true)");
  auto receipt = f.start_with_late_reply();
  f.release_turn();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->state, DispatchReceiptState::uncertain);
  EXPECT_EQ(receipt->task_status, "unknown");
  EXPECT_EQ(receipt->task_id, kThread);
  EXPECT_FALSE(receipt->turn_id);
  EXPECT_EQ(receipt->message,
            "작업자를 시작했지만 Codex 영수증을 확인하지 못했습니다. 중복 위험 때문에 자동 재시도하지 않습니다.");
  EXPECT_TRUE(alive(*receipt->worker_pid)) << "the worker guards its turn by itself";
  ::kill(static_cast<pid_t>(*receipt->worker_pid), SIGKILL);
  wait_gone(*receipt->worker_pid);
}

// Killed with its app-server after Codex took the turn but before it answered: the turn is in the
// rollout, and nothing is left to end it, so the start reads it failed at once.
TEST(CodexLaunchTest, AWorkerKilledBeforeItsReplyIsRebuiltFromTheRollout) {
  LaunchHome f;
  f.scenario(R"("kill_parent_before_turn_response":true)");
  auto receipt = f.start();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->state, DispatchReceiptState::blocked);
  EXPECT_EQ(receipt->task_status, "failed");
  EXPECT_EQ(receipt->turn_id, "turn-1");
  EXPECT_TRUE(receipt->message.starts_with(std::string(kRecovered) + " · 2026-12-15T00:30:00Z → ")) << receipt->message;
  EXPECT_TRUE(receipt->message.ends_with(" · " + std::string(ledger::kWorkersGone))) << receipt->message;
  EXPECT_EQ(f.sent("turn/start"), 1u);
  // Nothing starts it again: the contract is in the rollout now.
  EXPECT_EQ(f.start().error(),
            "실행 직전 Codex 사전점검이 더 이상 통과하지 않습니다. "
            "같은 계약은 Codex turn turn-1에서 이미 inProgress 상태입니다. 자동 재시도하지 않습니다.");
  EXPECT_EQ(f.sent("turn/start"), 1u);
}

// Killed with its app-server before the rollout held its turn: nothing of the run is at work and no
// turn can appear any more, so the start failed, with why.
TEST(CodexLaunchTest, AWorkerKilledBeforeAnyTurnStartedNothing) {
  LaunchHome f;
  f.scenario(R"("marker":false,"kill_parent_before_turn_response":true)");
  auto receipt = f.start();
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), std::string(kNoTurn) + std::string(ledger::kWorkersGone));
  EXPECT_EQ(f.servers_running(), 0u);
}

// A worker that ends without its reply and leaves no turn in the rollout is judged from its pair's
// record, each process known by pid and start time, never by a clock: with nothing of it at work
// it started nothing and the start fails with the reason; a process of the pair still at work, or
// a worker that closed its output and runs on, may yet start the turn, and the start stays
// uncertain.
TEST(CodexLaunchTest, AWorkerThatEndedSilentlyIsJudgedFromItsPair) {
  enum class Pair { worker_killed, server_killed, both_killed, ended_on_record, damaged, none, names_pid_one };
  struct Case {
    const char* name;
    Pair pair;
    std::optional<std::string> reason;  // none: uncertain
    std::string worker = "exit 0";      // what the worker does once it has its request
  };
  const std::vector<Case> cases = {
      {"worker killed, app-server at work", Pair::worker_killed, std::nullopt},
      {"app-server killed, worker at work", Pair::server_killed, std::nullopt},
      {"both killed", Pair::both_killed, std::string(ledger::kWorkersGone)},
      {"the record says the pair ended", Pair::ended_on_record, std::string(ledger::kWorkerEnded)},
      {"the record is damaged", Pair::damaged,
       std::string(ledger::kWorkerRecordDamaged) + "Codex 작업자 기록 형식이 올바르지 않습니다."},
      {"no pair on record", Pair::none, std::string(ledger::kWorkerNotRecorded)},
      {"the record names PID 1", Pair::names_pid_one, std::string(ledger::kWorkerNotOurs)},
      {"the worker closed its output and runs on", Pair::both_killed, std::nullopt, "exec >&-\nsleep 4"},
  };
  const testing::WorkerStandIn at_work;
  ASSERT_NE(at_work.pid, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHome f;
    const auto& key = f.approved.preflight.idempotency_key;
    const auto root = ledger::worker_record_root();
    const auto gone = ended_pid();
    ledger::CodexTurnWorker pair{std::nullopt, gone, 12345, at_work.pid, at_work.started, "2026-12-15T00:30:00Z",
                                 std::nullopt};
    switch (c.pair) {
      case Pair::worker_killed: break;
      case Pair::server_killed: pair = {std::nullopt, at_work.pid, at_work.started, gone, 12345, pair.recorded_at, {}}; break;
      case Pair::both_killed: pair.server_pid = gone; break;
      case Pair::ended_on_record:
        pair = {std::nullopt, at_work.pid, at_work.started, at_work.pid, at_work.started, pair.recorded_at,
                "2026-12-15T00:31:00Z"};
        break;
      case Pair::names_pid_one: pair.server_pid = 1; pair.server_started = platform::process_start_time(1).value_or(0); break;
      case Pair::damaged:
      case Pair::none: break;
    }
    if (c.pair == Pair::damaged) {
      std::filesystem::create_directories(root);
      std::ofstream(root / (key + ".json")) << "{\"version\":1,\"idempotency_key\":";
    } else if (c.pair != Pair::none) {
      ASSERT_TRUE(ledger::record_worker_at(root, key, testing::kThread, pair));
    }
    const auto worker = f.home.write_script("stand-in-worker", "cat >/dev/null\n" + c.worker + "\n");
    auto receipt = execute_approved(f.approved, f.route, {worker, 5s, {}, 1s});
    if (!c.reason) {
      ASSERT_TRUE(receipt) << receipt.error();
      EXPECT_EQ(receipt->state, DispatchReceiptState::uncertain);
      continue;
    }
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), std::string(kNoTurn) + *c.reason);
  }
}

// A start left uncertain whose turn is not in the rollout, looked at again later: the worker and
// app-server its pair recorded, each known by pid and start time, or before the pair is on record
// the launched worker itself, tell whether anything of it may still start the turn.
TEST(CodexLaunchTest, ALostStartIsJudgedAgainFromItsWorkers) {
  enum class Pair { at_work, both_gone, ended_on_record, damaged, another_worker, none, names_pid_one };
  struct Case {
    const char* name;
    Pair pair;
    bool launched_at_work;               // the pid the start launched is the night worker at work
    std::optional<std::string> reason;  // none: something of it may be at work
  };
  const std::vector<Case> cases = {
      {"its pair at work", Pair::at_work, true, std::nullopt},
      {"its pair gone", Pair::both_gone, false, std::string(ledger::kWorkersGone)},
      {"its pair ended on record", Pair::ended_on_record, true, std::string(ledger::kWorkerEnded)},
      {"the record is damaged", Pair::damaged, true,
       std::string(ledger::kWorkerRecordDamaged) + "Codex 작업자 기록 형식이 올바르지 않습니다."},
      {"the record names PID 1", Pair::names_pid_one, false, std::string(ledger::kWorkerNotOurs)},
      {"no pair yet, the worker at work", Pair::none, true, std::nullopt},
      {"no pair, the worker gone", Pair::none, false, std::string(ledger::kWorkerNotRecorded)},
      {"only another worker's pair, this one gone", Pair::another_worker, false,
       std::string(ledger::kWorkerNotRecorded)},
  };
  const testing::WorkerStandIn at_work;
  ASSERT_NE(at_work.pid, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHome f;
    const auto& key = f.approved.preflight.idempotency_key;
    const auto root = ledger::worker_record_root();
    const auto gone = ended_pid();
    const auto launched = c.launched_at_work ? at_work.pid : gone;
    const auto started = c.launched_at_work ? at_work.started : 12345;
    ledger::CodexTurnWorker pair{std::nullopt, launched, started, at_work.pid, at_work.started, "2026-12-15T00:30:00Z",
                                 std::nullopt};
    switch (c.pair) {
      case Pair::both_gone: pair.server_pid = gone; pair.server_started = 12345; break;
      case Pair::ended_on_record: pair.ended_at = "2026-12-15T00:31:00Z"; break;
      case Pair::names_pid_one:
        pair.server_pid = 1;
        pair.server_started = platform::process_start_time(1).value_or(0);
        break;
      case Pair::another_worker: pair.worker_pid = at_work.pid; pair.worker_started = at_work.started; break;
      default: break;
    }
    if (c.pair == Pair::damaged) {
      std::filesystem::create_directories(root);
      std::ofstream(root / (key + ".json")) << "{\"version\":1,\"idempotency_key\":";
    } else if (c.pair != Pair::none) {
      ASSERT_TRUE(ledger::record_worker_at(root, key, testing::kThread, pair));
    }
    const auto judged = lost_start_ended(f.approved, launched);
    EXPECT_EQ(judged, c.reason ? std::optional(std::string(kNoTurn) + *c.reason) : std::nullopt);
  }
}

// The turn stays in the records; once its app-server has gone with the worker, nothing is left to
// end it, and the records say it ended.
TEST(CodexLaunchTest, AWorkerKilledAfterItsReplyLeavesTheTurnInTheRecords) {
  LaunchHome f;
  f.scenario(R"("after_turn":[{"await_reply":true},{"kill_parent":true}])");
  auto receipt = f.start();
  f.reply_read();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->state, DispatchReceiptState::started);
  EXPECT_EQ(receipt->message, kStarted);
  wait_gone(*receipt->worker_pid);
  auto record = ledger::load_record(kThread, f.approved.preflight.idempotency_key);
  for (int tries = 0; tries < 600 && record && *record && (*record)->status == "running"; ++tries) {
    std::this_thread::sleep_for(100ms);
    record = ledger::load_record(kThread, f.approved.preflight.idempotency_key);
  }
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->status, "blocked");
  EXPECT_EQ((*record)->error, std::string(ledger::kWorkersGone));
  EXPECT_EQ((*record)->turn_id, "turn-1");
  EXPECT_EQ(f.sent("turn/start"), 1u);
}

TEST(CodexLaunchTest, ReplyLinesAreReadStrictly) {
  struct Case {
    std::string name;
    std::string script;  // what the stand-in worker prints
    std::string error;   // empty: a receipt
    DispatchReceiptState state = DispatchReceiptState::started;
  };
  const std::string started = R"({"kind":"started","thread_id":")" + std::string(kThread) +
                              R"(","turn_id":"turn-7","worker_pid":77,"error":null})";
  const std::vector<Case> cases = {
      {"twice", "echo '" + started + "'; echo '" + started + "'", ""},
      {"extra members", "echo ' {\"kind\":\"started\",\"worker_pid\":77,\"turn_id\":\"turn-7\",\"x\":1,"
                        "\"thread_id\":\"" + std::string(kThread) + "\"} '", ""},
      {"not JSON", "echo started", "Codex 야간 작업자의 시작 영수증 형식이 올바르지 않습니다."},
      {"no pid", R"(echo '{"kind":"started"}')", "Codex 야간 작업자의 시작 영수증 형식이 올바르지 않습니다."},
      {"error without text", R"(echo '{"kind":"error","worker_pid":77,"error":null}')",
       "Codex 야간 작업자가 시작 전 중단되었습니다."},
      {"other thread", R"(echo '{"kind":"started","thread_id":"other","turn_id":"t","worker_pid":77}')",
       "Codex가 승인한 thread와 다른 thread를 반환했습니다."},
      {"null turn", "echo '{\"kind\":\"started\",\"thread_id\":\"" + std::string(kThread) +
                        "\",\"turn_id\":null,\"worker_pid\":77}'",
       "Codex 시작 영수증에 turn id가 없습니다."},
      {"silent exit, no pair on record", "exit 0", std::string(kNoTurn) + std::string(ledger::kWorkerNotRecorded)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHome f;
    const auto worker = f.home.write_script("stand-in-worker", "cat >/dev/null\n" + c.script + "\n");
    auto receipt = execute_approved(f.approved, f.route, {worker, 5s, {}});
    if (!c.error.empty()) {
      ASSERT_FALSE(receipt);
      EXPECT_EQ(receipt.error(), c.error);
      continue;
    }
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->state, c.state);
    if (c.state == DispatchReceiptState::started) {
      EXPECT_EQ(receipt->turn_id, "turn-7");
      EXPECT_EQ(receipt->worker_pid, 77);
    }
  }
}

// A worker that stops taking its request part-way (it never reads, and closes its input): the
// hand-over failed, and the launch kills it with everything it started.
TEST(CodexLaunchTest, ARequestThatCannotBeHandedOverKillsTheWorker) {
  LaunchHome f;
  f.approved.draft.prompt = "Overnight goal\n" + std::string(256 * 1024, 'p');  // more than a pipe holds
  f.approved.preflight = f.fresh_preflight();
  ASSERT_EQ(f.approved.preflight.state, model::DispatchPreflightState::ready_for_approval);
  const auto pids = f.home / "stand-in.pids";
  const auto worker = f.home.write_script(
      "stand-in-worker", "sleep 300 </dev/null & echo $! > '" + pids.string() + "'\necho $$ >> '" + pids.string() +
                             "'\nexec 0<&-\nwait\n");
  auto receipt = execute_approved(f.approved, f.route, {worker, 30s, {}});
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), "Codex 야간 작업자에게 계약을 전달하지 못했습니다.");
  std::ifstream list(pids);
  int count = 0;
  for (pid_t pid = 0; list >> pid; ++count) {
    for (int tries = 0; tries < 200 && test_support::running(pid); ++tries) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(test_support::running(pid)) << pid << " outlived the failed hand-over";
  }
  EXPECT_EQ(count, 2);
}

TEST(CodexLaunchTest, ReceiptFromAMarker) {
  model::ApprovedDispatch approved;
  approved.draft.id = "d";
  approved.preflight.idempotency_key = "kdl-codex-1";
  ledger::RunMarker marker;
  marker.client_id = "kdl-codex-1";
  marker.status = "failed";
  marker.turn_id = "t9";
  marker.submitted_at = "2026-12-15T00:00:00Z";
  marker.completed_at = "2026-12-15T01:00:00Z";
  marker.final_message = "partial";
  marker.error = "interrupted";
  auto receipt = receipt_from_marker(approved, "th", marker, 42);
  EXPECT_EQ(receipt.state, DispatchReceiptState::blocked);
  EXPECT_EQ(receipt.task_status, "failed");
  EXPECT_EQ(receipt.task_id, "t9");
  EXPECT_EQ(receipt.worker_pid, 42);
  EXPECT_EQ(receipt.message,
            std::string(kRecovered) + " · 2026-12-15T00:00:00Z → 2026-12-15T01:00:00Z · interrupted");
  marker.status = "completed";
  marker.error.reset();
  marker.submitted_at.reset();
  marker.turn_id.reset();
  receipt = receipt_from_marker(approved, "th", marker, 42);
  EXPECT_EQ(receipt.state, DispatchReceiptState::completed);
  EXPECT_EQ(receipt.task_id, "th");
  EXPECT_FALSE(receipt.turn_id);
  EXPECT_EQ(receipt.message, std::string(kRecovered) + " · partial");
  marker.status = "weird";
  EXPECT_EQ(receipt_from_marker(approved, "th", marker, 42).state, DispatchReceiptState::uncertain);
}

TEST(CodexLaunchTest, BudgetHoursBecomeWholeSeconds) {
  EXPECT_EQ(runtime_seconds(7.5), 27000u);
  EXPECT_EQ(runtime_seconds(0.00014), 1u);
  EXPECT_EQ(runtime_seconds(-1.0), 0u);
  EXPECT_EQ(runtime_seconds(1.0 / 7200.0), 1u);  // half a second rounds away from zero
}

}  // namespace
}  // namespace keldane::codex_dispatch::worker
