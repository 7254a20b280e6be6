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

// Output is read whole or not at all: a version, a sign-in state or an agent list cut at the cap
// could say the opposite in the part left out.
TEST(ClaudeProbeCommandTest, KeepsTheExitAndRefusesOutputPastTheCap) {
  FixtureHome home;
  const auto script = home.write_script("claude", R"(
case "$1" in
  big) head -c 1048577 /dev/zero | tr '\0' 'a'; echo err >&2 ;;
  full) head -c 1048576 /dev/zero | tr '\0' 'a'; echo err >&2 ;;
  fail) echo '[]'; exit 3 ;;
  killed) kill -9 $$ ;;
  args) printf '%s|' "$@" ;;
esac
)");
  auto big = run_probe_command(script, {"big"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Claude 진단 출력이 너무 길어 끝까지 읽지 못했습니다.");

  auto full = run_probe_command(script, {"full"});
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->success);
  EXPECT_EQ(full->exit_code, 0);
  EXPECT_EQ(full->stdout_bytes, std::string(1024 * 1024, 'a'));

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
  // The entries printed as one array, byte for byte.
  const auto list = [](const std::string& entries) { return "printf '%s' '[" + entries + "]'"; };
  const std::string broken = "\xFF\xC3(";
  const std::string idle = R"({"sessionId":"a","status":"idle"})";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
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
      // What only the strict reader refuses in another session's entry passes that entry over.
      {"another session's entry with broken UTF-8", list(R"({"sessionId":"b","cwd":")" + broken + R"("},)" + idle), 1},
      {"another session's entry nested past the bound", list(R"({"sessionId":"b","x":)" + deep + "}," + idle), 1},
      {"another session's entry with a key said twice",
       list(R"({"sessionId":"b","status":"busy","status":"idle"},)" + idle), 1},
      {"another session's entry naming the session as its parent",
       list(R"({"sessionId":"b","parentSessionId":"a","status":7},)" + idle), 1},
      {"another session's entry naming the session deeper down",
       list(R"({"sessionId":"b","parent":{"sessionId":"a"},"status":7},)" + idle), 1},
      // The same in the session's own entry, under either of two ids, is not rest.
      {"the session's entry with broken UTF-8",
       list(R"({"sessionId":"a","status":"idle","cwd":")" + broken + R"("})"), 1, true},
      {"the session's entry nested past the bound", list(R"({"sessionId":"a","status":"idle","x":)" + deep + "}"), 1,
       true},
      {"the session's status said twice", list(R"({"sessionId":"a","status":"busy","status":"idle"})"), 1, true},
      {"another key of the session's said twice", list(R"({"sessionId":"a","status":"idle","name":"x","name":"y"})"),
       1, true},
      {"the session's id, then another's", list(R"({"sessionId":"a","sessionId":"b","status":"idle"})"), 1, true},
      {"another's id, then the session's", list(R"({"sessionId":"b","sessionId":"a","status":"idle"})"), 1, true},
      {"the session's id escaped, beside broken UTF-8",
       list(R"({"sessionId":"\u0061","status":"idle","cwd":")" + broken + R"("})"), 1, true},
      // What the grammar refuses is no list: an entry's end is not known.
      {"a missing comma in another session's entry", list(idle + R"(,{"sessionId":"b" "status":"busy"})"),
       std::nullopt},
      {"brackets that do not pair", list(R"({"x":[1}],)" + idle), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    const auto agents = probe_agents(home.write_script("claude", c.body + "\n"), "a");
    EXPECT_EQ(agents.has_value(), c.agents.has_value());
    if (!agents || !c.agents) continue;
    EXPECT_EQ(agents->size(), *c.agents);
    EXPECT_EQ(std::ranges::any_of(*agents, agent_busy), c.busy);
  }
  // A list cut at its cap is not known, however whole its first part reads: what was cut off may
  // be a busy entry of the session.
  {
    std::optional<std::size_t> cap;
    const auto cut = probe_agents("/usr/bin/claude", "a", dispatch::ProbeWait::preflight,
                                  [&](const platform::ProcessSpec& spec, platform::Duration) {
                                    cap = spec.stdout_cap;
                                    platform::RunResult ran;
                                    ran.status.code = 0;
                                    ran.out = "[" + idle + "]";
                                    ran.out_truncated = true;
                                    return Result<platform::RunResult>(std::move(ran));
                                  });
    EXPECT_EQ(cut, std::nullopt);
    EXPECT_EQ(cap, kAgentListCap);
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
