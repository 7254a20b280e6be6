#include "claude_dispatch/probe/probe_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "support/fixture_home.hpp"

namespace keldane::claude_dispatch {
namespace {

using test_support::FixtureHome;

TEST(ClaudeProbeCommandTest, KeepsTheExitAndTheFirstMebibyteOfOutput) {
  FixtureHome home;
  const auto script = home.write_script("claude", R"(
case "$1" in
  big) head -c 3145728 /dev/zero | tr '\0' 'a'; echo err >&2 ;;
  fail) echo '[]'; exit 3 ;;
  killed) kill -9 $$ ;;
  args) printf '%s|' "$@" ;;
esac
)");
  auto big = run_probe_command(script, {"big"});
  ASSERT_TRUE(big) << big.error();
  EXPECT_TRUE(big->success);
  EXPECT_EQ(big->exit_code, 0);
  EXPECT_EQ(big->stdout_bytes, std::string(1024 * 1024, 'a'));

  auto failed = run_probe_command(script, {"fail"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->exit_code, 3);

  auto killed = run_probe_command(script, {"killed"});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success);
  EXPECT_EQ(killed->exit_code, std::nullopt);

  auto args = run_probe_command(script, {"args", "a b", "$HOME"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->stdout_bytes, "args|a b|$HOME|");

  EXPECT_FALSE(run_probe_command(home / "missing", {"--version"}));
}

TEST(ClaudeProbeCommandTest, HangingProbeIsKilledWithItsChildrenAfterTheLimit) {
  FixtureHome home;
  const auto pids = home / "pids";
  const auto script = home.write_script("claude", "sleep 30 & echo $! >> '" + pids.string() + "'\necho $$ >> '" +
                                                      pids.string() + "'\necho partial\nsleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  auto output = run_probe_command(script, {"--version"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "Claude 진단이 6초 안에 끝나지 않았습니다.");
  EXPECT_GE(took, std::chrono::seconds(6));
  // Well short of the script's own 30 s, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(25));
  std::ifstream list(pids);
  int pid = 0;
  int count = 0;
  while (list >> pid) {
    ++count;
    // Reaped or killed: nothing of the probe is left running.
    for (int tries = 0; tries < 100 && ::kill(pid, 0) == 0; ++tries) ::usleep(20'000);
    EXPECT_NE(::kill(pid, 0), 0) << pid;
  }
  EXPECT_EQ(count, 2);
}

// The process layer could not watch the child any more (it killed and reaped it): the wait failed.
TEST(ClaudeProbeCommandTest, AFailedWaitIsReportedInTheProbesOwnWords) {
  const ProbeRunner lost_sight = [](const platform::ProcessSpec& spec, platform::Duration) -> Result<platform::RunResult> {
    return fail(std::string(platform::kWatchFailed) + spec.program + ": Bad file descriptor");
  };
  const auto watched = run_probe_command("/usr/bin/claude", {"--version"}, dispatch::ProbeWait::preflight, lost_sight);
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), "Claude 진단 상태를 확인하지 못했습니다.");
}

// The list is read entry by entry: an element that does not read is passed over (one of the
// session asked for stays, without a status, so it counts as not at rest); a text that is not one
// array, or a listing that fails, is no list at all.
TEST(ClaudeProbeCommandTest, AgentListIsReadEntryByEntry) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::size_t> agents;
    bool busy = false;
  };
  const std::vector<Case> cases = {
      {"extra keys", R"(echo ' [{"sessionId":"a","cwd":"/w","status":"idle","name":7},{"sessionId":"b","cwd":null}] ')",
       1},
      {"the same session twice", R"(echo '[{"sessionId":"a","status":"idle"},{"sessionId":"a","status":"busy"}]')", 2,
       true},
      {"element without sessionId", R"(echo '[{"sessionId":"a","status":"idle"},{"cwd":"/w"},7,"x"]')", 1},
      {"the session's entry with a status of another type", R"(echo '[{"sessionId":"a","status":1}]')", 1, true},
      {"exit 1", "echo '[{\"sessionId\":\"a\"}]'; exit 1", std::nullopt},
      {"garbage", "echo 'not json'", std::nullopt},
      {"object", "echo '{\"sessionId\":\"a\"}'", std::nullopt},
      {"a line after the array", "echo '[]'; echo done", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    const auto agents = probe_agents(home.write_script("claude", c.body + "\n"), "a");
    ASSERT_EQ(agents.has_value(), c.agents.has_value());
    if (!agents) continue;
    EXPECT_EQ(agents->size(), *c.agents);
    EXPECT_EQ(std::ranges::any_of(*agents, agent_busy), c.busy);
  }
  // A list far past a MiB, as a user's many background sessions make it: the session asked
  // for, printed last, is still found, and nothing else is kept.
  {
    FixtureHome home;
    home.write("agents.json", [] {
      std::string list = "[";
      for (int i = 0; i < 40'000; ++i) {
        list += R"({"id":"b5f5018a","cwd":"/w","kind":"background","startedAt":1797353082995,"sessionId":"old-)" +
                std::to_string(i) + R"(","name":"a finished job","state":"stopped"},)";
      }
      return list + R"({"sessionId":"s1","kind":"interactive","status":"busy"}])";
    }());
    const auto agents = probe_agents(home.write_script("claude", "cat \"$(dirname \"$0\")/agents.json\"\n"), "s1");
    ASSERT_TRUE(agents);
    ASSERT_EQ(agents->size(), 1u);
    EXPECT_TRUE(agent_busy((*agents)[0]));
  }
  FixtureHome home;
  const auto agents = probe_agents(home.write_script("claude", "[ \"$*\" = 'agents --json --all' ] || exit 9\n"
                                                               "echo '[{\"sessionId\":\"s1\",\"status\":\"waiting\"}]'\n"),
                                     "s1");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].session_id, "s1");
  EXPECT_EQ((*agents)[0].cwd, std::nullopt);
  EXPECT_EQ((*agents)[0].status, "waiting");
}

}  // namespace
}  // namespace keldane::claude_dispatch
