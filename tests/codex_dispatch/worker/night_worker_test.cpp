// The Codex night worker as a process of the real executable, against a fake app-server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "codex_dispatch/worker/app_server.hpp"
#include "codex_dispatch/worker/worker_home.hpp"
#include "model/json/json.hpp"
#include "platform/process.hpp"
#include "support/git.hpp"
#include "support/process_state.hpp"
#include "support/sanitizer_env.hpp"

namespace keldane::codex_dispatch::worker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::kKey;
using testing::kThread;
using testing::WorkerHome;

struct WorkerRun {
  std::vector<std::string> lines;  // all it wrote
  std::string out;                 // the same, as written
  platform::ExitStatus status;
  json::Value reply;  // its first line
};

// Runs a worker to its end. Once its first line has been read, and only then, `on_reply` runs and
// the fake is told so: a scenario that ends the run after the reply waits for that, never for a
// time, however slow the machine.
WorkerRun run_worker_through(const WorkerHome& f, std::string input,
                             const std::function<void(const WorkerRun&)>& on_reply = {}) {
  platform::ProcessSpec spec;
  spec.program = KELDANE_APP_PATH;
  spec.args = {"--codex-night-worker"};
  spec.env_mode = platform::EnvMode::Clear;
  spec.env_set = {{"HOME", f.home.path().string()}, {"PATH", "/usr/bin:/bin"}};
  keldane::testing::keep_sanitizer_settings(spec);
  spec.stdin_mode = platform::InputMode::Bytes;
  spec.stdin_bytes = std::move(input);
  spec.stdout_mode = platform::OutputMode::Lines;
  WorkerRun run;
  auto worker = platform::spawn(spec);
  EXPECT_TRUE(worker) << worker.error();
  if (!worker) return run;
  const auto deadline = Clock::now() + 90s;
  for (auto next = worker->poll_line(1s); next.status != platform::PollStatus::Ended && Clock::now() < deadline;
       next = worker->poll_line(1s)) {
    if (next.status != platform::PollStatus::Line) continue;
    run.lines.push_back(next.line);
    run.out += next.line + "\n";
    if (run.lines.size() > 1) continue;
    auto reply = json::read_text<json::Value>(next.line);
    EXPECT_TRUE(reply.has_value()) << next.line;
    if (reply) run.reply = *reply;
    if (on_reply) on_reply(run);
    f.reply_read();
  }
  const auto status = worker->wait(std::max<platform::Duration>(deadline - Clock::now(), 1s));
  EXPECT_TRUE(status) << "the worker did not end";
  run.status = status.value_or(platform::ExitStatus{});
  return run;
}

// A worker run to its end that answers exactly one line and exits with status 0.
WorkerRun run_worker(const WorkerHome& f, std::string input) {
  auto run = run_worker_through(f, std::move(input));
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.lines.size(), 1u) << "exactly one line";
  return run;
}

void expect_servers_gone(const WorkerHome& f) { EXPECT_EQ(f.servers_running(), 0u) << "an app-server left running"; }

TEST(CodexNightWorkerTest, ResumesTheThreadStartsOneTurnAndRepliesOnce) {
  WorkerHome f;
  f.scenario(R"("after_turn":[{"complete_other":true},{"sleep":0.3},{"complete":true},{"sleep":30}])");
  const auto run = run_worker(f, f.request());
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0].substr(0, 9), R"({"kind":")");
  EXPECT_EQ(run.reply["kind"], "started");
  EXPECT_EQ(run.reply["thread_id"], kThread);
  EXPECT_EQ(run.reply["turn_id"], "turn-1");
  EXPECT_TRUE(run.reply["worker_pid"].is_number_unsigned());
  EXPECT_TRUE(run.reply["error"].is_null());

  const auto in = f.lines("codex.in");
  ASSERT_EQ(in.size(), 4u);
  const std::string root = f.workspace.string();
  EXPECT_EQ(in[0], R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
                   R"("clientInfo":{"name":"keldane","title":"Keldane","version":"0.1.0"}}})");
  EXPECT_EQ(in[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(in[2], R"({"id":2,"method":"thread/resume","params":{"approvalPolicy":"never","approvalsReviewer":"user",)"
                   R"("cwd":")" + root + R"(","excludeTurns":true,"runtimeWorkspaceRoots":[")" + root +
                       R"("],"sandbox":"workspace-write","threadId":")" + std::string(kThread) + R"("}})");
  EXPECT_EQ(in[3], R"({"id":3,"method":"turn/start","params":{"approvalPolicy":"never","approvalsReviewer":"user",)"
                   R"("clientUserMessageId":")" + std::string(kKey) + R"(","cwd":")" + root +
                       R"(","input":[{"text":"Overnight goal\nFinish the parser tests","type":"text"}],)"
                       R"("runtimeWorkspaceRoots":[")" + root +
                       R"("],"sandboxPolicy":{"excludeSlashTmp":true,"excludeTmpdirEnvVar":true,"networkAccess":false,)"
                       R"("type":"workspaceWrite","writableRoots":[")" + root + R"("]},"threadId":")" +
                       std::string(kThread) + R"("}})");
  EXPECT_EQ(f.lines("codex.pids").size(), 1u);
  expect_servers_gone(f);
}

TEST(CodexNightWorkerTest, RefusesBadRequestsBeforeStartingAnything) {
  struct Case {
    std::string name;
    std::function<std::string(WorkerHome&)> input;
    std::string error;
  };
  const std::string malformed = "야간 계약 형식이 올바르지 않습니다.";
  const std::string bounds = "야간 계약의 식별자나 시간 경계가 올바르지 않습니다.";
  const std::string boundary = "승인한 정규 Git 작업공간 경계가 달라졌습니다.";
  const std::string thread = "기존 Codex thread의 상태나 작업공간이 승인 시점과 달라졌습니다.";
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<Case> cases = {
      {"empty", [](WorkerHome&) { return std::string(); }, malformed},
      {"3 MiB", [](WorkerHome&) { return std::string(3 * 1024 * 1024, ' '); }, "야간 계약이 2MB를 넘어 거부했습니다."},
      {"2 MiB and one byte",
       [](WorkerHome& f) {
         auto text = f.request();
         return text + std::string(2'097'153 - text.size(), ' ');
       },
       "야간 계약이 2MB를 넘어 거부했습니다."},
      {"not JSON", [](WorkerHome&) { return std::string("thread please"); }, malformed},
      {"key twice", [&](WorkerHome& f) { return replace(f.request(), "{", R"({"prompt":"again",)"); }, malformed},
      {"wrong type", [&](WorkerHome& f) { return replace(f.request(), ":3600", R"(:"3600")"); }, malformed},
      {"fraction", [&](WorkerHome& f) { return replace(f.request(), ":3600", ":3600.0"); }, malformed},
      {"negative", [&](WorkerHome& f) { return replace(f.request(), ":3600", ":-3600"); }, malformed},
      {"missing key", [&](WorkerHome& f) { return replace(f.request(), R"(,"max_runtime_seconds":3600)", ""); },
       malformed},
      {"3599 s", [](WorkerHome& f) { return f.request(kKey, 3599); }, bounds},
      {"57601 s", [](WorkerHome& f) { return f.request(kKey, 57601); }, bounds},
      {"claude key", [](WorkerHome& f) { return f.request("kdl-claude-0123456789abcdef"); }, bounds},
      {"blank prompt",
       [&](WorkerHome& f) { return replace(f.request(), R"(Overnight goal\nFinish the parser tests)", " \\n\\t "); },
       bounds},
      {"empty thread", [&](WorkerHome& f) { return replace(f.request(), std::string(kThread), ""); }, bounds},
      {"missing workspace",
       [&](WorkerHome& f) { return replace(f.request(), f.workspace.string(), f.workspace.string() + "-gone"); },
       "승인한 작업공간을 찾지 못했습니다."},
      {"trailing slash",
       [&](WorkerHome& f) { return replace(f.request(), f.workspace.string(), f.workspace.string() + "/"); },
       boundary},
      {"through a link",
       [&](WorkerHome& f) {
         std::filesystem::create_directory_symlink(f.workspace, f.home / "link");
         return replace(f.request(), f.workspace.string(), (f.home / "link").string());
       },
       boundary},
      {"no .git",
       [](WorkerHome& f) {
         std::filesystem::remove_all(f.workspace / ".git");
         return f.request();
       },
       boundary},
      {"archived thread",
       [](WorkerHome& f) {
         f.index_thread(f.workspace.string(), 1);
         return f.request();
       },
       thread},
      {"thread elsewhere",
       [](WorkerHome& f) {
         f.index_thread(f.home.path().string());
         return f.request();
       },
       thread},
      {"unknown thread",
       [](WorkerHome& f) {
         std::filesystem::remove(f.home / ".codex/state_5.sqlite");
         return f.request();
       },
       thread},
      {"marker already there",
       [](WorkerHome& f) {
         f.home.write(".codex/sessions/2026/12/15/rollout-night.jsonl",
                      R"({"type":"event_msg","payload":{"type":"user_message","client_id":")" + std::string(kKey) +
                          R"(","message":"x"}})" "\n");
         return f.request();
       },
       "같은 Night Contract가 Codex rollout에 이미 있어 재실행하지 않습니다."},
      {"no codex",
       [](WorkerHome& f) {
         std::filesystem::remove(f.codex);
         auto text = f.request();
         return text + std::string(2'097'152 - text.size(), '\n');  // exactly 2 MiB is taken
       },
       "이 컴퓨터에서 Codex 실행기를 찾지 못했습니다: {codex}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHome f;
    const auto run = run_worker(f, c.input(f));
    EXPECT_EQ(run.reply["kind"], "error");
    // The path looked at is the fixture's own.
    const auto path_at = c.error.find("{codex}");
    EXPECT_EQ(run.reply["error"], path_at == std::string::npos ? c.error : replace(c.error, "{codex}", f.codex.string()));
    EXPECT_TRUE(run.reply["thread_id"].is_null());
    EXPECT_TRUE(run.reply["worker_pid"].is_number_unsigned());
    EXPECT_TRUE(f.lines("codex.pids").empty()) << "no app-server may start";
  }
}

TEST(CodexNightWorkerTest, HandshakeFailuresEndTheServerAndStartNoTurn) {
  struct Case {
    std::string scenario;
    std::string error;
  };
  const std::string differs = "Codex가 반환한 thread id, cwd, 승인 정책 또는 sandbox가 계약과 다릅니다.";
  const std::vector<Case> cases = {
      {R"("resume_error":{"code":-32600,"message":"no"})",
       R"(Codex 요청이 거부되었습니다: {"code":-32600,"message":"no"})"},
      {R"("request_during":"resume")",
       "Codex가 무인 실행 중 대화형 요청 item/commandExecution/requestApproval을 보내 fail-closed 했습니다."},
      {R"("resume":{"approvalPolicy":"on-request"})", differs},
      {R"("resume":{"thread":{"id":"other"}})", differs},
      {R"("resume":{"cwd":"/"})", differs},
      {R"("resume":{"sandbox":{"type":"workspaceWrite","networkAccess":true}})", differs},
      {R"("resume":{"sandbox":{"type":"dangerFullAccess","networkAccess":false}})", differs},
      {R"("marker_on_resume":")" + std::string(kKey) + R"(")",
       "thread 재개 중 같은 계약이 나타나 turn을 시작하지 않았습니다."},
      {R"("turn":{"id":""})", "Codex turn/start 응답에 turn id가 없습니다."},
      {R"("turn":{"status":"x"})", "Codex turn/start 응답에 turn id가 없습니다."},
      {R"("after_turn":[{"exit":0}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    WorkerHome f;
    f.scenario(c.scenario);
    const auto run = run_worker(f, f.request());
    if (c.error.empty()) {
      // A server that ends at once after answering: either the quick exit is seen before the
      // reply, or the guard ends on it; never a hang and never a second line.
      EXPECT_TRUE(run.reply["kind"] == "started" ||
                  run.reply["error"] == "Codex app-server가 시작 영수증 직후 종료되었습니다.");
    } else {
      EXPECT_EQ(run.reply["kind"], "error");
      EXPECT_EQ(run.reply["error"], c.error);
    }
    EXPECT_LE(f.sent("turn/start"), 1u);
    expect_servers_gone(f);
  }
}

TEST(CodexNightWorkerTest, AfterTheReplyAServerRequestInterruptsTheTurnSilently) {
  WorkerHome f;
  f.scenario(R"("after_turn":[{"request":true}])");
  const auto run = run_worker(f, f.request());
  EXPECT_EQ(run.reply["kind"], "started");
  const auto in = f.lines("codex.in");
  ASSERT_EQ(in.size(), 6u);
  EXPECT_EQ(in[4], R"({"error":{"code":-32001,"message":"Keldane unattended worker refuses interactive requests"},)"
                   R"("id":"srv-7"})");
  EXPECT_EQ(in[5], R"({"id":90,"method":"turn/interrupt","params":{"threadId":")" + std::string(kThread) +
                       R"(","turnId":"turn-1"}})");
  expect_servers_gone(f);
}

// The worker starts its app-server in the box: the workspace is writable, its Git folders (a
// nested repository's too) and the rest of the home are not.
TEST(CodexNightWorkerTest, TheAppServerWritesTheWorkspaceButNoneOfItsGitFolders) {
  WorkerHome f;
  const auto nested = test_support::run_git(f.workspace, {"init", "-q", "sub"});
  ASSERT_TRUE(nested && nested->success()) << test_support::git_failure({"init", "sub"}, nested);
  const std::vector<std::pair<std::filesystem::path, bool>> targets = {
      {f.workspace / "notes.txt", true},
      {f.workspace / "sub/lib.txt", true},
      {f.workspace / ".git/config", false},
      {f.workspace / "sub/.git/config", false},
      {f.workspace / "sub/.git/hooks/post-checkout", false},
      {f.home / ".bashrc", false},
  };
  json::Value paths = json::Value::array();
  for (const auto& [path, writable] : targets) paths.push_back(path.string());
  f.scenario(R"("after_turn":[{"try_writes":)" + paths.dump() + R"(},{"complete":true}])");
  const auto run = run_worker(f, f.request());
  EXPECT_EQ(run.reply["kind"], "started") << run.out;
  std::vector<std::string> expected;
  for (const auto& [path, writable] : targets) expected.push_back((writable ? "wrote " : "refused ") + path.string());
  EXPECT_EQ(f.lines("codex.writes"), expected);
  EXPECT_FALSE(std::filesystem::exists(f.home / ".bashrc"));
}

// The worker is killed while it guards the turn; the app-server would otherwise work on (here it
// sleeps a minute): it goes with the worker.
TEST(CodexNightWorkerTest, AKilledWorkerTakesItsAppServerAlong) {
  WorkerHome f;
  f.scenario(R"("after_turn":[{"await_reply":true},{"kill_parent":true},{"sleep":60}])");
  const auto run = run_worker_through(f, f.request());
  EXPECT_EQ(run.status.signal, SIGKILL);
  EXPECT_EQ(run.reply["kind"], "started");

  ASSERT_EQ(f.lines("codex.pids").size(), 1u);
  for (int tries = 0; tries < 200 && f.servers_running() > 0; ++tries) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.servers_running(), 0u) << "the app-server outlived its killed worker";
}

// Every way the worker returns ends everything the app-server started: here a job in a session of
// its own, forked twice, that would write `late` eight seconds on (after the worker has returned).
TEST(CodexNightWorkerTest, EveryReturnEndsEverythingTheServerStarted) {
  struct Case {
    std::string name;
    std::string scenario;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"a refused resume", R"("job":"resume","resume_error":{"code":-32600,"message":"no"})", "error"},
      {"a contract that differs", R"("job":"resume","resume":{"cwd":"/"})", "error"},
      {"the turn completes", R"("job":"turn","after_turn":[{"complete":true},{"sleep":30}])", "started"},
      {"a server request", R"("job":"turn","after_turn":[{"request":true},{"sleep":30}])", "started"},
      {"the server exits", R"("job":"turn","after_turn":[{"await_reply":true},{"exit":3}])", "started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHome f;
    f.scenario(c.scenario);
    const auto run = run_worker(f, f.request());
    EXPECT_EQ(run.reply["kind"], c.kind) << run.out;
    test_support::expect_run_ended(f.home.path().string(), f.late(), Clock::now() + 8s);
  }
}

// The app-server's keeper killed outright: the server goes with it, and the job it started comes
// to the worker, which ends it before it returns.
TEST(CodexNightWorkerTest, AKilledKeeperLeavesNothingOfTheRun) {
  WorkerHome f;
  f.scenario(R"("job":"turn","after_turn":[{"await_reply":true},{"kill_keeper":true},{"sleep":30}])");
  const auto run = run_worker(f, f.request());
  EXPECT_EQ(run.reply["kind"], "started") << run.out;
  test_support::expect_run_ended(f.home.path().string(), f.late(), Clock::now() + 8s);
}

// A killed keeper leaves the workspace's Git unlocked: the server's git could never take the
// workspace's index lock (its Git folder is read-only in the box), and what it ran ends with the
// box. A git of a repository the run made itself ends with it too, killed outright with the box's
// PID namespace: such a repository may keep its lock.
TEST(CodexNightWorkerTest, AKilledKeeperLeavesTheWorkspacesGitUnlocked) {
  WorkerHome f;
  const auto init = test_support::run_git(f.workspace, {"init", "-q"});
  ASSERT_TRUE(init && init->success()) << test_support::git_failure({"init"}, init);
  f.scenario(R"("after_turn":[{"git_commit":true},{"await_reply":true},{"kill_keeper":true},{"sleep":30}])");
  const auto run = run_worker(f, f.request());
  EXPECT_EQ(run.reply["kind"], "started") << run.out;
  EXPECT_EQ(f.lines("codex.git-own"), std::vector<std::string>{"refused"});
  ASSERT_EQ(f.lines("codex.git-locked").size(), 1u) << "the server's git never took the index lock";
  EXPECT_FALSE(std::filesystem::exists(f.workspace / ".git/index.lock"));
  const auto log = test_support::run_git(f.workspace, {"rev-parse", "--verify", "-q", "HEAD"});
  EXPECT_TRUE(log && !log->success()) << "the run committed to the workspace's repository";
  EXPECT_EQ(test_support::processes_marked(f.home.path().string()).size(), 0u);
}

// An error is answered only once nothing of the run is at work: a launch that reads it takes the
// start for failed. A killed keeper leaves what the server started to the worker, here a job that
// ignores SIGTERM and so outlasts a stop's grace; a keeper that lives ends it itself.
TEST(CodexNightWorkerTest, AnErrorIsAnsweredOnlyOnceNothingOfTheRunIsAtWork) {
  const std::string closed = "Codex app-server 응답 통로가 닫혔습니다.";
  struct Case {
    std::string name;
    std::string scenario;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the keeper killed while the thread resumes",
       R"("job":"resume","stubborn_job":true,"kill_keeper_before_response":"resume")", closed},
      {"the keeper killed before the turn's answer",
       R"("job":"turn","stubborn_job":true,"kill_keeper_before_response":"turn")", closed},
      {"a refused resume, its keeper alive",
       R"("job":"resume","stubborn_job":true,"resume_error":{"code":-32600,"message":"no"})",
       R"(Codex 요청이 거부되었습니다: {"code":-32600,"message":"no"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHome f;
    f.scenario(c.scenario);
    const auto run = run_worker_through(f, f.request(), [&](const WorkerRun& replied) {
      auto left = test_support::processes_marked(f.home.path().string());
      std::erase(left, static_cast<pid_t>(replied.reply.value("worker_pid", 0)));
      EXPECT_TRUE(left.empty()) << left.size() << " processes of the run still at work when the error was answered";
    });
    EXPECT_EQ(run.reply["error"], c.error) << run.out;
    EXPECT_EQ(run.lines.size(), 1u);
    test_support::expect_run_ended(f.home.path().string(), f.late(), Clock::now() + 8s);
  }
}

// The budget passes while the turn runs: what the worker does then ends the job too.
TEST(CodexNightWorkerTest, TheSpentBudgetEndsEverythingTheServerStarted) {
  WorkerHome f;
  f.scenario(R"("job":"turn","after_turn":[{"sleep":30}])");
  const CodexWorkerRequest request{std::string(kThread), f.workspace.string(), "Overnight goal\nFinish",
                                   std::string(kKey), 3600};
  auto server = start_app_server(f.codex, f.workspace);
  ASSERT_TRUE(server) << server.error();
  const auto turn_id = start_worker(*server, request, f.workspace, f.rollout);
  ASSERT_TRUE(turn_id) << turn_id.error();
  RunningCodexTurn turn{*server, std::string(kThread), *turn_id, 1};
  guard_turn(turn);
  server->kill();
  test_support::expect_run_ended(f.home.path().string(), f.late(), Clock::now() + 8s);
}

TEST(CodexNightWorkerTest, AServerThatExitsAfterTheReplyEndsTheGuard) {
  WorkerHome f;
  f.scenario(R"("after_turn":[{"await_reply":true},{"exit":3}])");
  const auto run = run_worker(f, f.request());
  EXPECT_EQ(run.reply["kind"], "started");
  EXPECT_EQ(f.sent("turn/interrupt"), 0u);
}

}  // namespace
}  // namespace keldane::codex_dispatch::worker
