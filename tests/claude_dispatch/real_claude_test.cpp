// The Claude probes and the transcript readers against the real Claude Code, offline.
#include <gtest/gtest.h>

#include <memory>

#include "claude_dispatch/ledger/transcript_evidence.hpp"
#include "claude_dispatch/preflight.hpp"
#include "dispatch/night_fixtures.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keldane::claude_dispatch {
namespace {

using test_support::LoopbackModel;
using test_support::ScopedEnv;

// A scratch home whose environment is the one every probe inherits.
struct RealClaude {
  keldane::testing::TempDir scratch;
  std::filesystem::path home = scratch.path() / "home";
  std::filesystem::path work = home / "work";
  LoopbackModel model{scratch.path() / "requests.jsonl", "Fork answered."};
  std::filesystem::path claude = test_support::peer_claude();
  std::vector<std::unique_ptr<ScopedEnv>> env;

  RealClaude() {
    std::filesystem::create_directories(work);
    for (const auto& [name, value] : test_support::claude_env(home, model)) {
      env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    }
    env.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home / "data").c_str()));
    platform::ProcessSpec git;
    git.program = "/usr/bin/git";
    git.args = {"init", "-q", work.string()};
    const auto initialised = platform::run(git, std::chrono::seconds(20));
    EXPECT_TRUE(initialised && initialised->success()) << (initialised ? initialised->err : initialised.error());
  }

  // Runs Claude Code in the workspace; its JSON result's session id.
  std::string run(std::vector<std::string> args, std::string prompt) const {
    platform::ProcessSpec spec;
    spec.program = claude.string();
    spec.args = std::move(args);
    spec.working_dir = work.string();
    spec.stdin_mode = platform::InputMode::Bytes;
    spec.stdin_bytes = std::move(prompt);
    auto ran = platform::run(spec, std::chrono::seconds(90));
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->out : ran.error());
    if (!ran) return {};
    auto result = nlohmann::json::parse(ran->out, nullptr, false);
    EXPECT_FALSE(result.is_discarded()) << ran->out;
    return result.is_object() ? result.value("session_id", "") : "";
  }
  std::filesystem::path projects() const { return home / ".claude/projects"; }
};

TEST(RealClaudeTest, ProbesReadTheRealCommandLine) {
  RealClaude claude;
  auto version = run_probe_command(claude.claude, {"--version"});
  ASSERT_TRUE(version && version->success) << (version ? version->stdout_bytes : version.error());
  EXPECT_EQ(parse_version(version->stdout_bytes), (ClaudeVersion{2, 1, 346}));

  auto auth = run_probe_command(claude.claude, {"auth", "status", "--json"});
  ASSERT_TRUE(auth && auth->success) << (auth ? auth->stdout_bytes : auth.error());
  const auto probe = read_auth_status(auth->stdout_bytes);
  EXPECT_TRUE(probe.logged_in);
  EXPECT_FALSE(probe.account_login) << "an API key is not a Claude account";

  auto agents = run_probe_command(claude.claude, {"agents", "--json", "--all"});
  ASSERT_TRUE(agents && agents->success) << (agents ? agents->stdout_bytes : agents.error());
  EXPECT_TRUE(parse_agents(agents->stdout_bytes)) << agents->stdout_bytes;
}

TEST(RealClaudeTest, TranscriptsOfASessionAndItsFork) {
  RealClaude claude;
  const auto source = claude.run({"-p", "--output-format", "json"}, "Overnight goal\nSay hello\n");
  ASSERT_TRUE(ledger::is_valid_session_id(source)) << source;
  auto identity = ledger::inspect_session(claude.projects(), source, probe_agents(claude.claude));
  ASSERT_TRUE(identity.transcript_found && identity.transcript);
  EXPECT_EQ(identity.cwd, std::filesystem::canonical(claude.work).string());
  EXPECT_FALSE(identity.busy);

  const std::string key = "kdl-claude-" + std::string(64, 'a');
  const auto fork = claude.run({"--resume=" + source, "--fork-session", "-p", "--output-format", "json"},
                               marker_prompt(key, "Overnight goal\nFinish the parser tests\n"));
  ASSERT_TRUE(ledger::is_valid_session_id(fork)) << fork;
  EXPECT_NE(fork, source);
  const auto forked = ledger::inspect_session(claude.projects(), fork, {});
  ASSERT_TRUE(forked.transcript);
  EXPECT_TRUE(ledger::marker_exists(*forked.transcript, key));
  EXPECT_FALSE(ledger::marker_exists(*identity.transcript, key));
  EXPECT_EQ(forked.cwd, identity.cwd);
}

TEST(RealClaudeTest, PreflightOfAForkOnTheRealTool) {
  RealClaude claude;
  const auto source = claude.run({"-p", "--output-format", "json"}, "Overnight goal\nSay hello\n");
  ASSERT_FALSE(source.empty());
  // The real tool answers everything but the Claude-account sign-in, which needs the network.
  const auto wrapper = claude.home / ".local/bin/claude";
  std::filesystem::create_directories(wrapper.parent_path());
  std::ofstream(wrapper) << "#!/bin/sh\n[ \"$1\" = auth ] && { echo "
                            "'{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"subscriptionType\":\"max\"}'; exit 0; }\n"
                            "exec '" << claude.claude.string() << "' \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

  const auto draft = dispatch::testing::claude_draft(claude.work, source);
  const auto route = dispatch::testing::ready_route("claude:native", model::Provider::claude);
  const auto environment =
      local_environment(draft, execution_routes::RouteSources::in_home(claude.home), claude.projects());
  const auto preflight = preview(draft, route, environment);
  for (const auto& check : preflight.checks) {
    EXPECT_EQ(check.level, model::PreflightLevel::pass) << check.key << ": " << check.message;
  }
  EXPECT_EQ(preflight.state, model::DispatchPreflightState::ready_for_approval);
  EXPECT_TRUE(environment.version_text && environment.version_text->starts_with("2.1.346"));
}

}  // namespace
}  // namespace keldane::claude_dispatch
