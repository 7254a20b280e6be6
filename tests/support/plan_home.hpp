#pragma once

// A fixture home whose sessions make one overnight candidate per route that the plan proposes runs
// on (Claude, Codex, Hermes), with fake tools that report usage with room left. Header-only: the
// test build compiles only *_test.cpp files.

#include <chrono>
#include <string>

#include "platform/process.hpp"
#include "support/fixture_home.hpp"
#include "support/six_stores.hpp"

namespace keldane::test_support {

inline constexpr std::string_view kPlanClaudeId = "5c1a0000-0000-4000-8000-0000000000aa";
inline constexpr std::string_view kPlanCodexId = "019a0000-aaaa-7bbb-8ccc-0000000000aa";

// The usage tools answer at once; a version probe gets a version and never waits on its input.
inline void write_usage_tools(const FixtureHome& home) {
  const std::string head = "import sys, json\nif '--version' in sys.argv:\n    print('1.0.0')\n    sys.exit(0)\n";
  home.write_script(".local/bin/codex",
                    head + "for line in sys.stdin:\n"
                           "    if json.loads(line).get('id') == 2:\n"
                           "        print('{\"id\":2,\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":10,"
                           "\"windowDurationMins\":300}}}}', flush=True)\n",
                    "/usr/bin/python3");
  home.write_script(".local/bin/openclaw",
                    head + "print('{\"runtimeVersion\":\"1\",\"usage\":{\"providers\":[{\"provider\":\"anthropic\","
                           "\"windows\":[{\"label\":\"5h\",\"usedPercent\":20}]}]}}')\n",
                    "/usr/bin/python3");
  home.write_script(".grok/bin/grok",
                    head + "for line in sys.stdin:\n"
                           "    if json.loads(line).get('id') == 2:\n"
                           "        print('{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"config\":{\"creditUsagePercent\":30}}}',"
                           " flush=True)\n",
                    "/usr/bin/python3");
}

// Claude Code and Codex signed in; Hermes on the Grok subscription.
inline void write_route_tools(const FixtureHome& home) {
  home.write_script(".local/bin/claude",
                    "if [ \"$1\" = agents ]; then printf '[]'; exit 0; fi\n"
                    "if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\nexit 2\n");
  home.write(".codex/auth.json", "{}");
  home.write_script(".local/bin/hermes", "exit 0\n");
  home.write(".hermes/config.yaml", "model:\n  default: grok-4\n  provider: xai-oauth\n");
  home.write(".hermes/auth.json", R"({"providers":{"xai-oauth":{}}})");
}

// Three unfinished projects of the last hour: a Claude transcript in work/web, a Codex thread in
// work/api and a Grok session in work/site.
inline void write_plan_sessions(const FixtureHome& home, const Clock& at) {
  using std::chrono::minutes;
  const std::string web = home.make_dir("work/web").string();
  const std::string api = home.make_dir("work/api").string();
  const std::string site = home.make_dir("work/site").string();
  // Git working copies, as the night runs require.
  for (const auto& folder : {web, api, site}) {
    platform::ProcessSpec git;
    git.program = "/usr/bin/git";
    git.args = {"init", "-q", folder};
    EXPECT_TRUE(platform::run(git, std::chrono::seconds(30)).value_or(platform::RunResult{}).success()) << folder;
  }

  const std::string meta = R"(,"cwd":")" + web + R"(","sessionId":")" + std::string(kPlanClaudeId) +
                           R"(","timestamp":")";
  home.write(".claude/projects/-work-web/" + std::string(kPlanClaudeId) + ".jsonl",
             R"({"type":"user")" + meta + at.text(minutes(12)) +
                 R"(","message":{"role":"user","content":"Make the signup form check the password length"}})" "\n" +
                 R"({"type":"assistant")" + meta + at.text(minutes(11)) +
                 R"(","message":{"role":"assistant","content":[{"type":"text","text":"Started on it."}]}})" "\n");

  const auto rollout = home.write(".codex/sessions/2026/12/14/rollout-" + std::string(kPlanCodexId) + ".jsonl",
                                  R"({"type":"session_meta","payload":{"id":")" + std::string(kPlanCodexId) + "\"}}\n");
  run_sql(home / ".codex/state_5.sqlite",
          "CREATE TABLE threads (id TEXT PRIMARY KEY, created_at INTEGER, updated_at INTEGER, source TEXT, cwd TEXT, "
          "title TEXT, archived INTEGER, model TEXT, cli_version TEXT, rollout_path TEXT);"
          "INSERT INTO threads VALUES ('" + std::string(kPlanCodexId) + "', " + at.seconds(minutes(40)) + ", " +
              at.seconds(minutes(20)) + ", 'vscode', '" + api + "', 'Fix the flaky rate limit test', 0, 'gpt-5', "
              "'0.172.0', '" + rollout.string() + "');");

  home.write(".grok/sessions/-work-site/grok-plan/summary.json",
             R"({"generated_title":"Tighten the landing page copy","created_at":")" + at.text(minutes(50)) +
                 R"(","updated_at":")" + at.text(minutes(30)) + R"(","info":{"cwd":")" + site + R"("}})");
}

}  // namespace keldane::test_support
