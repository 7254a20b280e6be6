// The Claude night worker against the real Claude Code, offline: it forks a session that the
// real tool wrote, and the fork's transcript and the completed receipt appear. A run that is
// stopped, by its cap or by the worker's death, leaves nothing of itself at work.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "claude_dispatch/ledger/receipt.hpp"
#include "claude_dispatch/ledger/run_records.hpp"
#include "claude_dispatch/ledger/transcript_evidence.hpp"
#include "claude_dispatch/preflight.hpp"
#include "claude_dispatch/worker/claude_child.hpp"
#include "claude_dispatch/worker/night_request.hpp"
#include "model/json/json.hpp"
#include "support/peers.hpp"
#include "support/process_state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keldane::claude_dispatch::worker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Claude Code's own sandbox for Bash commands: on as the worker asks for it, or turned off, as a
// user's own settings may leave it.
enum class Sandbox { AsAsked, Off };

const char* sandbox_name(Sandbox sandbox) { return sandbox == Sandbox::Off ? "sandbox off" : "sandbox on"; }

// A scratch home with a Git workspace, a session that the real Claude Code wrote there, and
// ~/.local/bin/claude: a wrapper of the test's own that gives the real tool the loopback model,
// as a signed-in account would on a real machine (the worker passes only allow-listed variables).
struct RealClaudeHome {
  keldane::testing::TempDir scratch;
  std::filesystem::path home = scratch.path() / "home";
  std::filesystem::path work = home / "work";
  std::filesystem::path wrapper = home / ".local/bin/claude";
  std::filesystem::path late = work / "late.txt";
  test_support::LoopbackModel model{scratch.path() / "requests.jsonl", "Night fork answered."};
  std::string source;

  explicit RealClaudeHome(Sandbox sandbox = Sandbox::AsAsked) {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(home / "data");
    const auto real = test_support::peer_claude();
    const auto env = test_support::claude_env(home, model);

    platform::ProcessSpec git;
    git.program = "/usr/bin/git";
    git.args = {"init", "-q", work.string()};
    const auto initialised = platform::run(git, 20s);
    EXPECT_TRUE(initialised && initialised->success()) << (initialised ? initialised->err : initialised.error());

    platform::ProcessSpec first;
    first.program = real.string();
    first.args = {"-p", "--output-format", "json"};
    first.working_dir = work.string();
    first.env_mode = platform::EnvMode::Clear;
    first.env_set = env;
    first.env_set.push_back({"PATH", "/usr/bin:/bin"});
    first.stdin_mode = platform::InputMode::Bytes;
    first.stdin_bytes = "Overnight goal\nSay hello\n";
    const auto ran = platform::run(first, 90s);
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->out : ran.error());
    if (ran) source = nlohmann::json::parse(ran->out, nullptr, false).value("session_id", "");
    EXPECT_TRUE(ledger::is_valid_session_id(source)) << (ran ? ran->out : "");

    nlohmann::json exported = nlohmann::json::object();
    for (const auto& [name, value] : env) {
      if (name != "HOME" && name != "TMPDIR") exported[name] = value;
    }
    std::filesystem::create_directories(wrapper.parent_path());
    std::ofstream(wrapper) << "#!/usr/bin/python3\n"
                              "import json, os, sys\n"
                              "os.environ.update(json.loads(" << nlohmann::json(exported.dump()).dump() << "))\n"
                              "args = sys.argv[1:]\n"
                           << (sandbox == Sandbox::Off ? "i = args.index('--settings')\n"
                                                         "settings = json.loads(args[i + 1])\n"
                                                         "settings['sandbox']['enabled'] = False\n"
                                                         "args[i + 1] = json.dumps(settings)\n"
                                                       : "")
                           << "os.execv(" << nlohmann::json(real.string()).dump() << ", ["
                           << nlohmann::json(real.string()).dump() << "] + args)\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  }

  // Nothing of the run outlives the test, whatever it asserted.
  ~RealClaudeHome() { test_support::kill_marked(home.string()); }

  ClaudeWorkerRequest request(const std::string& key, const std::string& goal) const {
    return {source, std::filesystem::canonical(work).string(), marker_prompt(key, goal), key, 3600, 20};
  }

  // A goal whose model answers with one Bash call: a job in a session of its own that would write
  // late.txt eight seconds on, then a long wait in the foreground.
  std::string long_command_goal() const {
    const std::string command =
        "setsid sh -c 'sleep 8; echo late > " + late.string() + "' </dev/null >/dev/null 2>&1 & sleep 60";
    return "Overnight goal\nKELDANE_TOOL_CALL Bash " + nlohmann::json{{"command", command}}.dump() + "\n";
  }

  // The worker's environment: the scratch home, nothing of ours.
  platform::ProcessSpec worker_spec(const ClaudeWorkerRequest& request) const {
    platform::ProcessSpec worker;
    worker.program = KELDANE_APP_PATH;
    worker.args = {"--claude-night-worker"};
    worker.env_mode = platform::EnvMode::Clear;
    worker.env_set = {{"HOME", home.string()},
                      {"TMPDIR", (home / "tmp").string()},
                      {"XDG_DATA_HOME", (home / "data").string()},
                      {"PATH", "/usr/bin:/bin"}};
    worker.stdin_mode = platform::InputMode::Bytes;
    worker.stdin_bytes = json::to_compact(request);
    return worker;
  }

  // Every process of the run carries the home in its command line or its environment.
  std::vector<pid_t> run_processes() const { return test_support::processes_marked(home.string()); }

  // Waits until the job that would write late.txt runs.
  bool long_command_running() const { return test_support::marked_shell_running(home.string(), "sleep 8; echo late"); }

  // Whether Claude Code's sandbox (bubblewrap, inside the worker's own namespace) holds a command.
  bool sandbox_running() const {
    for (const pid_t pid : run_processes()) {
      if (platform::read_process_file(pid, "comm") == "bwrap\n") return true;
    }
    return false;
  }

  // No process of the run is left within three seconds, and the late write never comes.
  void expect_run_ended(Clock::time_point command_seen) const {
    test_support::expect_run_ended(home.string(), late, command_seen + 11s);
  }
};

TEST(RealClaudeWorkerTest, ForksARealSessionAndCompletesTheReceipt) {
  RealClaudeHome f;
  const std::string key = "kdl-claude-" + std::string(64, 'c');
  const auto request = f.request(key, "Overnight goal\nFinish the parser tests\n");
  const auto served = platform::run(f.worker_spec(request), 120s);
  ASSERT_TRUE(served) << served.error();
  auto reply = read_reply(served->out);
  ASSERT_TRUE(reply) << served->out;
  EXPECT_EQ(reply->kind, "started") << reply->error.value_or("");
  EXPECT_EQ(reply->source_session_id, f.source);

  const auto folder = f.home / "data/keldane/night-runs/claude";
  const auto receipt = ledger::read_receipt_at(folder, key);
  ASSERT_TRUE(receipt && *receipt) << (receipt ? "no receipt" : receipt.error());
  const auto& r = **receipt;
  EXPECT_EQ(r.state, "completed") << r.error.value_or("") << " exit " << r.exit_code.value_or(-1);
  ASSERT_TRUE(r.fork_session_id);
  EXPECT_NE(*r.fork_session_id, f.source);
  EXPECT_EQ(r.result, "Night fork answered.");

  const auto fork = ledger::inspect_session(f.home / ".claude/projects", *r.fork_session_id, {});
  ASSERT_TRUE(fork.transcript) << "the fork's transcript appears";
  EXPECT_TRUE(ledger::marker_exists(*fork.transcript, key));
  const auto detail =
      ledger::load_detail_at(folder, f.home / ".claude/projects", key, std::chrono::system_clock::now());
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->verdict, model::NightRunVerdict::ready_to_review) << detail->verdict_reason;
  EXPECT_TRUE(f.run_processes().empty()) << "a finished run leaves nothing at work";
}

// Killed with SIGKILL while Claude Code runs a command: its sandbox proxy, or a job the command
// put in a session of its own, would otherwise work on with no cap and no record.
TEST(RealClaudeWorkerTest, AKilledWorkerLeavesNothingOfItsRunAtWork) {
  for (const auto sandbox : {Sandbox::AsAsked, Sandbox::Off}) {
    SCOPED_TRACE(sandbox_name(sandbox));
    RealClaudeHome f(sandbox);
    auto spec = f.worker_spec(f.request("kdl-claude-" + std::string(64, 'd'), f.long_command_goal()));
    spec.stdout_mode = platform::OutputMode::Lines;
    auto worker = platform::spawn(spec);
    ASSERT_TRUE(worker) << worker.error();
    const auto line = worker->poll_line(60s);
    ASSERT_EQ(line.status, platform::PollStatus::Line);
    ASSERT_EQ(read_reply(line.line)->kind, "started") << line.line;
    ASSERT_TRUE(f.long_command_running()) << "the model's command never ran";
    EXPECT_EQ(f.sandbox_running(), sandbox == Sandbox::AsAsked);
    const auto seen = Clock::now();

    ::kill(worker->pid(), SIGKILL);
    ASSERT_TRUE(worker->wait(10s));
    f.expect_run_ended(seen);
  }
}

// The cap passes while Claude Code runs a command: the receipt says the run was stopped, and it was.
TEST(RealClaudeWorkerTest, TheTimeCapStopsTheWholeRun) {
  for (const auto sandbox : {Sandbox::AsAsked, Sandbox::Off}) {
    SCOPED_TRACE(sandbox_name(sandbox));
    RealClaudeHome f(sandbox);
    const test_support::ScopedEnv home_env("HOME", f.home.c_str());
    const test_support::ScopedEnv tmp_env("TMPDIR", (f.home / "tmp").c_str());
    const test_support::ScopedEnv data_env("XDG_DATA_HOME", (f.home / "data").c_str());
    const std::string key = "kdl-claude-" + std::string(64, 'e');
    const auto request = f.request(key, f.long_command_goal());
    const auto receipt = ledger::ClaudeRunReceipt::accepted(key, request.source_session_id, request.workspace,
                                                            request.prompt, request.max_runtime_seconds,
                                                            request.max_turns);
    ASSERT_TRUE(ledger::claim_receipt(receipt));
    auto claude = start_claude(f.wrapper, request.workspace, request, receipt);
    ASSERT_TRUE(claude) << claude.error();
    ASSERT_TRUE(f.long_command_running()) << "the model's command never ran";
    EXPECT_EQ(f.sandbox_running(), sandbox == Sandbox::AsAsked);
    const auto seen = Clock::now();

    claude->guard_until_end(500ms);
    const auto stored = ledger::read_receipt_at(f.home / "data/keldane/night-runs/claude", key);
    ASSERT_TRUE(stored && *stored) << (stored ? "no receipt" : stored.error());
    EXPECT_EQ((*stored)->state, "timed_out");
    EXPECT_EQ((*stored)->error, "승인한 최대 실행 시간에 도달해 Claude 프로세스를 중단했습니다.");
    f.expect_run_ended(seen);
  }
}

}  // namespace
}  // namespace keldane::claude_dispatch::worker
