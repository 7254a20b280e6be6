// The Claude night worker against the real Claude Code, offline: it forks a session that the
// real tool wrote, and the fork's transcript and the completed receipt appear.
#include <gtest/gtest.h>

#include <fstream>

#include "claude_dispatch/ledger/receipt.hpp"
#include "claude_dispatch/ledger/run_records.hpp"
#include "claude_dispatch/ledger/transcript_evidence.hpp"
#include "claude_dispatch/preflight.hpp"
#include "claude_dispatch/worker/night_request.hpp"
#include "model/json/json.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace keldane::claude_dispatch::worker {
namespace {

TEST(RealClaudeWorkerTest, ForksARealSessionAndCompletesTheReceipt) {
  keldane::testing::TempDir scratch;
  const auto home = scratch.path() / "home";
  const auto work = home / "work";
  std::filesystem::create_directories(work);
  test_support::LoopbackModel model(scratch.path() / "requests.jsonl", "Night fork answered.");
  const auto real = test_support::peer_claude();
  const auto env = test_support::claude_env(home, model);

  platform::ProcessSpec git;
  git.program = "/usr/bin/git";
  git.args = {"init", "-q", work.string()};
  const auto initialised = platform::run(git, std::chrono::seconds(20));
  ASSERT_TRUE(initialised && initialised->success()) << (initialised ? initialised->err : initialised.error());

  // The source session, written by the real tool.
  platform::ProcessSpec first;
  first.program = real.string();
  first.args = {"-p", "--output-format", "json"};
  first.working_dir = work.string();
  first.env_mode = platform::EnvMode::Clear;
  first.env_set = env;
  first.env_set.push_back({"PATH", "/usr/bin:/bin"});
  first.stdin_mode = platform::InputMode::Bytes;
  first.stdin_bytes = "Overnight goal\nSay hello\n";
  const auto ran = platform::run(first, std::chrono::seconds(90));
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->out : ran.error());
  const auto answer = nlohmann::json::parse(ran->out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << ran->out;
  const auto source = answer.value("session_id", "");
  ASSERT_TRUE(ledger::is_valid_session_id(source)) << ran->out;

  // The worker passes only its allow-listed variables on; the model endpoint reaches the real
  // tool through a wrapper of the test's own, as a signed-in account would on a real machine.
  const auto wrapper = home / ".local/bin/claude";
  std::filesystem::create_directories(wrapper.parent_path());
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\n";
    for (const auto& [name, value] : env) {
      if (name != "HOME" && name != "TMPDIR") out << "export " << name << "='" << value << "'\n";
    }
    out << "exec '" << real.string() << "' \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

  const std::string key = "kdl-claude-" + std::string(64, 'c');
  const ClaudeWorkerRequest request{source,
                                    std::filesystem::canonical(work).string(),
                                    marker_prompt(key, "Overnight goal\nFinish the parser tests\n"),
                                    key,
                                    3600,
                                    20};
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
  const auto served = platform::run(worker, std::chrono::seconds(120));
  ASSERT_TRUE(served) << served.error();
  auto reply = read_reply(served->out);
  ASSERT_TRUE(reply) << served->out;
  EXPECT_EQ(reply->kind, "started") << reply->error.value_or("");
  EXPECT_EQ(reply->source_session_id, source);

  const auto folder = home / "data/keldane/night-runs/claude";
  const auto receipt = ledger::read_receipt_at(folder, key);
  ASSERT_TRUE(receipt && *receipt) << (receipt ? "no receipt" : receipt.error());
  const auto& r = **receipt;
  EXPECT_EQ(r.state, "completed") << r.error.value_or("") << " exit " << r.exit_code.value_or(-1);
  ASSERT_TRUE(r.fork_session_id);
  EXPECT_NE(*r.fork_session_id, source);
  EXPECT_EQ(r.result, "Night fork answered.");

  const auto fork = ledger::inspect_session(home / ".claude/projects", *r.fork_session_id, {});
  ASSERT_TRUE(fork.transcript) << "the fork's transcript appears";
  EXPECT_TRUE(ledger::marker_exists(*fork.transcript, key));
  const auto detail =
      ledger::load_detail_at(folder, home / ".claude/projects", key, std::chrono::system_clock::now());
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->verdict, model::NightRunVerdict::ready_to_review) << detail->verdict_reason;
}

}  // namespace
}  // namespace keldane::claude_dispatch::worker
