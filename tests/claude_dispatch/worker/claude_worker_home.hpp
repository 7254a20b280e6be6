#pragma once

// Header-only: a home with a fake Claude Code for the night worker's tests. The fake answers the
// probes, and for a fork records its arguments, environment, folder and input, writes the fork's
// transcript (the input is the contract, so the marker lands in it) and prints what the test put
// in fork-output.txt. Knobs are files in the home: agents.json, agents-delay, agents-hook.sh (run by
// the agent probe), probe-delay (before the version and sign-in answers), fork-sleep, fork-exit,
// fork-job (a job in a session of its own, forked twice, that writes ~/late two seconds on),
// fork-tree (a job in a session of its own forked twice, a child that ignores SIGTERM and one in
// the fork's own group that holds its output open, each writing ~/late five seconds on), fork-git
// (a git commit in the workspace, a repository then, whose editor waits: it holds .git/index.lock,
// and ~/git-locked is written once it does).

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "claude_dispatch/preflight.hpp"
#include "claude_dispatch/worker/night_request.hpp"
#include "dispatch/night_fixtures.hpp"
#include "model/json/json.hpp"
#include "platform/process.hpp"
#include "support/process_state.hpp"
#include "support/sanitizer_env.hpp"

namespace keldane::claude_dispatch::testing {

inline constexpr std::string_view kSourceSession = "5f1c2d9e-0a1b-4c2d-8e3f-000000000001";
inline constexpr std::string_view kForkSession = "9a8b7c6d-0000-4000-8000-00000000f0f0";

// The fake Claude Code at ~/.local/bin/claude; a fork's transcript goes to `project_folder`.
inline void write_fake_claude(const test_support::FixtureHome& home, const std::string& project_folder) {
  const std::string h = home.path().string();
  home.write_script(".local/bin/claude",
                    "H='" + h + "'\n"
                    "case \"$1\" in\n"
                    "  --version|auth) [ -f \"$H/probe-delay\" ] && sleep \"$(cat \"$H/probe-delay\")\" ;;\n"
                    "esac\n"
                    "case \"$1\" in\n"
                    "  --version) echo '2.1.346 (Claude Code)'; exit 0 ;;\n"
                    "  auth) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"subscriptionType\":\"max\"}'; exit 0 ;;\n"
                    "  agents) [ -f \"$H/agents-delay\" ] && sleep \"$(cat \"$H/agents-delay\")\"\n"
                    "          [ -f \"$H/agents-hook.sh\" ] && . \"$H/agents-hook.sh\"\n"
                    "          cat \"$H/agents.json\" 2>/dev/null || echo '[]'; exit 0 ;;\n"
                    "esac\n"
                    "echo $$ >> \"$H/forks.log\"\n"
                    "printf '%s\\n' \"$@\" > \"$H/fork-args.txt\"\n"
                    "env > \"$H/fork-env.txt\"\n"
                    "pwd > \"$H/fork-cwd.txt\"\n"
                    "cat > \"$H/fork-stdin.txt\"\n"
                    "T=\"$H/.claude/projects/" + project_folder + "/" + std::string(kForkSession) + ".jsonl\"\n"
                    "printf '{\"type\":\"user\",\"cwd\":\"%s\"}\\n' \"$PWD\" > \"$T\"\n"
                    "tr '\\n' ' ' < \"$H/fork-stdin.txt\" >> \"$T\"; echo >> \"$T\"\n"
                    "[ -f \"$H/fork-job\" ] && setsid sh -c \"(sleep 2; echo late > '$H/late') &\" </dev/null >/dev/null 2>&1\n"
                    "if [ -f \"$H/fork-tree\" ]; then\n"
                    "  setsid sh -c \"(sleep 5; echo late > '$H/late') &\" </dev/null >/dev/null 2>&1\n"
                    "  sh -c \"trap '' TERM; sleep 5; echo late > '$H/late'\" </dev/null >/dev/null 2>&1 &\n"
                    "  (sleep 5; echo late > \"$H/late\") &\n"
                    "  echo tree > \"$H/tree-up\"\n"
                    "fi\n"
                    "if [ -f \"$H/fork-git\" ]; then\n"
                    "  GIT_EDITOR='sleep 30;:' git -c user.name=n -c user.email=n@e commit -q -a --allow-empty"
                    " </dev/null >/dev/null 2>&1 &\n"
                    "  for i in $(seq 200); do [ -e .git/index.lock ] && break; sleep 0.05; done\n"
                    "  [ -e .git/index.lock ] && echo locked > \"$H/git-locked\"\n"
                    "fi\n"
                    "[ -f \"$H/fork-sleep\" ] && sleep \"$(cat \"$H/fork-sleep\")\"\n"
                    "cat \"$H/fork-output.txt\" 2>/dev/null\n"
                    "exit \"$(cat \"$H/fork-exit\" 2>/dev/null || echo 0)\"\n");
}

struct ClaudeWorkerHome {
  test_support::FixtureHome home;
  std::filesystem::path workspace = dispatch::testing::git_workspace(home);
  std::filesystem::path projects = home / ".claude/projects";
  std::filesystem::path data = home / "data";
  std::filesystem::path receipts = data / "keldane/night-runs/claude";

  ClaudeWorkerHome() {
    home.write(".claude/projects/-work-alpha/" + std::string(kSourceSession) + ".jsonl",
               R"({"type":"user","cwd":")" + workspace.string() + "\",\"sessionId\":\"s\"}\n");
    write_fake_claude(home, "-work-alpha");
    set_output(R"({"type":"result","is_error":false,"session_id":")" + std::string(kForkSession) +
               R"(","result":"Parser tests pass."})" "\n");
  }

  void set(std::string_view name, std::string_view text) const { home.write(name, text); }
  void set_output(std::string_view text) const { set("fork-output.txt", text); }

  std::string key() const { return "kdl-claude-" + std::string(64, 'b'); }

  worker::ClaudeWorkerRequest request() const {
    return {std::string(kSourceSession), workspace.string(),
            marker_prompt(key(), "Overnight goal\nFinish the parser tests\n"), key(), 9000, 20};
  }
  std::string request_text() const { return json::to_compact(request()); }

  // The worker's PATH.
  std::string path = "/usr/bin:/bin";

  // The environment the worker runs in; the API key must not reach Claude Code.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", data.string()},
            {"PATH", path},
            {"LANG", "C.UTF-8"},
            {"ANTHROPIC_API_KEY", "secret-key-of-the-user"},
            // Settings named through the environment reach past what the run's sandbox holds.
            {"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "core.hooksPath"},
            {"GIT_CONFIG_VALUE_0", workspace.string() + "/hooks"},
            {"GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='./watch'"}};
  }

  platform::ProcessSpec worker_spec(std::string input) const {
    platform::ProcessSpec spec;
    spec.program = KELDANE_APP_PATH;
    spec.args = {"--claude-night-worker"};
    spec.env_mode = platform::EnvMode::Clear;
    spec.env_set = env();
    keldane::testing::keep_sanitizer_settings(spec);
    spec.stdin_mode = platform::InputMode::Bytes;
    spec.stdin_bytes = std::move(input);
    return spec;
  }

  // Starts a worker on this home's request, its reply line read as it comes.
  Result<platform::ChildProcess> spawn_worker() const {
    auto spec = worker_spec(request_text());
    spec.stdout_mode = platform::OutputMode::Lines;
    return platform::spawn(spec);
  }

  // Runs a worker to its end.
  platform::RunResult run_worker(std::string input) const {
    auto result = platform::run(worker_spec(std::move(input)), std::chrono::seconds(60));
    EXPECT_TRUE(result.has_value());
    return result.value_or(platform::RunResult{});
  }

  std::string read(std::string_view name) const {
    std::ifstream in(home / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::size_t fork_count() const {
    const auto log = read("forks.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // Processes of this home still running: the fake Claude Code, what it started (in whatever
  // session), and a worker still at work (a zombie nobody has collected yet does not count), found
  // by the home in their environment.
  std::size_t processes_running() const { return test_support::processes_marked(home.path().string()).size(); }
  std::size_t receipt_count() const {
    std::error_code error;
    if (!std::filesystem::is_directory(receipts, error)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(receipts),
                                                  std::filesystem::directory_iterator()));
  }
  // Ends everything of this home, so nothing outlives the test.
  ~ClaudeWorkerHome() { test_support::kill_marked(home.path().string()); }
};

}  // namespace keldane::claude_dispatch::testing
