// The Codex probe and the Codex evidence readers against the real Codex, offline.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "codex_dispatch/ledger/rollout_evidence.hpp"
#include "codex_dispatch/ledger/run_records.hpp"
#include "codex_dispatch/ledger/thread_index.hpp"
#include "codex_dispatch/preflight.hpp"
#include "dispatch/night_fixtures.hpp"
#include "model/json/json.hpp"
#include "support/peers.hpp"
#include "support/real_tool_bounds.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keldane::codex_dispatch {
namespace {

using test_support::LoopbackModel;
using test_support::ScopedEnv;

// A scratch home whose ~/.codex is Codex's own home, so the readers look where Codex writes.
struct RealCodex {
  keldane::testing::TempDir scratch;
  std::filesystem::path home = scratch.path() / "home";
  std::filesystem::path codex_home = home / ".codex";
  std::filesystem::path work = home / "work";
  LoopbackModel model{scratch.path() / "requests.jsonl", "Night turn answered."};
  std::filesystem::path codex = test_support::peer_codex();
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv codex_env{"CODEX_HOME", codex_home.c_str()};
  ScopedEnv tmp_env{"TMPDIR", (home / "tmp").c_str()};
  ScopedEnv key_env{"LOOPBACK_KEY", "loopback"};

  RealCodex() {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(home / "tmp");
    test_support::write_codex_config(codex_home, model);
    platform::ProcessSpec git;
    git.program = "/usr/bin/git";
    git.args = {"init", "-q", work.string()};
    const auto initialised = platform::run(git, std::chrono::seconds(20));
    EXPECT_TRUE(initialised && initialised->success()) << (initialised ? initialised->err : initialised.error());
  }

  // A thread written by `codex exec`; its id.
  std::string exec_thread() const {
    platform::ProcessSpec spec;
    spec.program = codex.string();
    spec.args = {"exec", "--json", "--skip-git-repo-check", "Overnight goal\nSay hello"};
    spec.working_dir = work.string();
    auto ran = platform::run(spec, std::chrono::seconds(90));
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->out : ran.error());
    if (!ran) return {};
    const std::string marker = R"("thread_id":")";
    const auto at = ran->out.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return ran->out.substr(start, ran->out.find('"', start) - start);
  }

  // One night turn on the thread through the app-server, as the night worker sends it.
  // `refused`: the model refuses the turn, and the app-server tells of it before the turn ends.
  void night_turn(const std::string& thread, const std::string& key, const std::string& prompt,
                  bool refused = false) const {
    platform::ProcessSpec spec;
    spec.program = codex.string();
    spec.args = {"app-server", "--listen", "stdio://"};
    spec.stdin_mode = platform::InputMode::Pipe;
    spec.stdout_mode = platform::OutputMode::Lines;
    auto child = platform::spawn(spec);
    ASSERT_TRUE(child) << child.error();
    auto send = [&](const nlohmann::json& message) { ASSERT_TRUE(child->write_line(message.dump())); };
    auto await = [&](auto done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        auto polled = child->poll_line(std::chrono::milliseconds(500));
        if (polled.status == platform::PollStatus::Ended) break;
        if (polled.status != platform::PollStatus::Line) continue;
        auto message = nlohmann::json::parse(polled.line, nullptr, false);
        if (!refused) {
          EXPECT_FALSE(message.contains("error")) << polled.line;
        }
        if (done(message)) return true;
      }
      return false;
    };
    auto response_to = [](int id) { return [id](const nlohmann::json& m) { return m.value("id", -1) == id; }; };
    send({{"id", 1},
          {"method", "initialize"},
          {"params",
           {{"clientInfo", {{"name", "keldane"}, {"title", "Keldane"}, {"version", "0.1.0"}}},
            {"capabilities", {{"experimentalApi", true}}}}}});
    ASSERT_TRUE(await(response_to(1)));
    send({{"method", "initialized"}, {"params", nlohmann::json::object()}});
    send({{"id", 2},
          {"method", "thread/resume"},
          {"params", {{"threadId", thread}, {"cwd", work.string()}, {"approvalPolicy", "never"}}}});
    ASSERT_TRUE(await(response_to(2)));
    send({{"id", 3},
          {"method", "turn/start"},
          {"params",
           {{"threadId", thread},
            {"clientUserMessageId", key},
            {"input", {{{"type", "text"}, {"text", prompt}}}}}}});
    ASSERT_TRUE(await([](const nlohmann::json& m) { return m.value("method", "") == "turn/completed"; }));
    child->close_stdin();
    child->wait(std::chrono::seconds(10));
  }
};

std::vector<std::string> blocked_checks(const model::DispatchPreflight& preflight) {
  std::vector<std::string> blocked;
  for (const auto& check : preflight.checks) {
    if (check.level == model::PreflightLevel::block) blocked.push_back(check.key + ": " + check.message);
  }
  return blocked;
}

// The real Codex as users reach it. Through a chain of links, one of them under /tmp: the box
// runs the program the chain leads to, which answers there. Through a wrapper that runs it from
// under /tmp, which the box does not show: the preflight names the wrapper and what it could not
// run, in the wrapper's own words, though the wrapper answers outside the box.
TEST(RealCodexTest, ALinkChainStartsInTheBoxAndAWrapperWhoseProgramTheBoxCannotSeeIsNamed) {
  RealCodex codex;
  // Under /tmp, which the Codex box shows as a private folder of its own.
  const keldane::testing::TempDir outside("/tmp");
  ASSERT_FALSE(outside.path().empty());
  std::filesystem::create_symlink(codex.codex, outside.path() / "codex");
  const auto users_codex = codex.home / ".local/bin/codex";
  std::filesystem::create_directories(users_codex.parent_path());
  std::filesystem::create_symlink(outside.path() / "codex", users_codex);

  const auto draft = dispatch::testing::codex_draft(codex.work, std::nullopt);
  const auto route = dispatch::testing::ready_route("codex:native", model::Provider::codex);
  const auto auth = codex.codex_home / "auth.json";
  std::ofstream(auth) << "{}";
  const auto chained = preview(
      draft, route,
      local_environment(draft, users_codex, auth, probe_protocol(users_codex, test_support::kRealToolProbeWait),
                        test_support::kRealToolProbeWait));
  EXPECT_EQ(blocked_checks(chained), std::vector<std::string>{});
  ASSERT_EQ(chained.commands.size(), 2u);
  const auto& args = chained.commands[1].arguments;
  const auto run = std::ranges::find(args, "--");
  ASSERT_NE(run, args.end());
  EXPECT_EQ(*std::next(run), std::filesystem::canonical(codex.codex).string());

  std::filesystem::remove(users_codex);
  {
    std::ofstream wrapper(users_codex);
    wrapper << "#!/bin/sh\nexec '" << (outside.path() / "codex").string() << "' \"$@\"\n";
  }
  std::filesystem::permissions(users_codex, std::filesystem::perms::owner_all);
  const auto outside_probe = probe_protocol(users_codex, test_support::kRealToolProbeWait);
  EXPECT_TRUE(outside_probe.ok) << outside_probe.error_text.value_or("");
  const auto wrapped =
      preview(draft, route, local_environment(draft, users_codex, auth, outside_probe, test_support::kRealToolProbeWait));
  const auto blocked = blocked_checks(wrapped);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_TRUE(blocked[0].starts_with("binary: 격리 상자 안에서 Codex 실행기가 시작되지 않았습니다: " + users_codex.string() +
                                     " · "))
      << blocked[0];
  EXPECT_NE(blocked[0].find((outside.path() / "codex").string() + ": not found"), std::string::npos) << blocked[0];
}

TEST(RealCodexTest, ProbeAnswersFromTheRealAppServer) {
  RealCodex codex;
  const auto probe = probe_protocol(codex.codex, test_support::kRealToolProbeWait);
  EXPECT_TRUE(probe.ok) << probe.error_text.value_or("");
  EXPECT_FALSE(probe.error_text);
  ASSERT_TRUE(probe.user_agent);
  EXPECT_NE(probe.user_agent->find("0.172.0"), std::string::npos) << *probe.user_agent;
}

TEST(RealCodexTest, EvidenceOfANightTurnOnARealThread) {
  RealCodex codex;
  const auto thread = codex.exec_thread();
  ASSERT_FALSE(thread.empty());

  auto identity = ledger::inspect_thread(thread);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_TRUE(identity->indexed);
  EXPECT_FALSE(identity->archived);
  EXPECT_EQ(identity->cwd, std::filesystem::canonical(codex.work).string());
  ASSERT_TRUE(identity->rollout_path);
  auto source = ledger::load_thread_run_source(thread);
  ASSERT_TRUE(source && *source);
  EXPECT_EQ((*source)->rollout_path, *identity->rollout_path);
  // A thread of exec alone holds no night turn.
  const auto markers = ledger::scan(*identity->rollout_path);
  ASSERT_TRUE(markers) << markers.error();
  EXPECT_EQ(markers->size(), 0u);

  auto draft = dispatch::testing::codex_draft(codex.work, thread);
  draft.prompt = "Overnight goal\nFinish the parser tests\n";
  const auto route = dispatch::testing::ready_route("codex:native", model::Provider::codex);
  const auto key = idempotency_key(draft, route);
  const auto probe = probe_protocol(codex.codex, test_support::kRealToolProbeWait);
  auto before = preview(draft, route, local_environment(draft, codex.codex, codex.codex_home / "auth.json", probe));
  ASSERT_FALSE(before.checks.empty());
  EXPECT_EQ(before.checks.back().level, model::PreflightLevel::pass) << before.checks.back().message;

  codex.night_turn(thread, key, draft.prompt);
  auto marker = ledger::find_marker(*identity->rollout_path, key);
  ASSERT_TRUE(marker) << marker.error();
  ASSERT_TRUE(*marker) << "the real rollout carries the client message id";
  EXPECT_EQ((*marker)->status, "completed");
  ASSERT_TRUE((*marker)->turn_id);
  EXPECT_EQ((*marker)->contract, "Overnight goal\nFinish the parser tests");
  EXPECT_EQ((*marker)->final_message, "Night turn answered.");
  EXPECT_EQ(ledger::night_goal_title((*marker)->contract.value_or("")), "Finish the parser tests");

  // The same contract is now refused.
  auto after = preview(draft, route, local_environment(draft, codex.codex, codex.codex_home / "auth.json", probe));
  ASSERT_FALSE(after.checks.empty());
  EXPECT_EQ(after.checks.back().level, model::PreflightLevel::block);
  EXPECT_EQ(after.checks.back().message,
            "같은 계약은 Codex turn " + *(*marker)->turn_id + "에서 이미 completed 상태입니다. 자동 재시도하지 않습니다.");
}

// The model answers the night turn with a 400: the real Codex ends the turn with the error, and
// the run reads failed with its text, never completed. Codex passes the provider's JSON body on as
// the error's message; the run shows the body's own message.
TEST(RealCodexTest, ANightTurnTheModelRefusedReadsFailedWithTheError) {
  RealCodex codex;
  const auto thread = codex.exec_thread();
  ASSERT_FALSE(thread.empty());
  const auto identity = ledger::inspect_thread(thread);
  ASSERT_TRUE(identity && identity->rollout_path);
  const std::string key = "kdl-codex-" + std::string(64, '4');
  codex.night_turn(thread, key, "Overnight goal\nFinish the parser tests KELDANE_MODEL_ERROR 400\n", true);

  const auto marker = ledger::find_marker(*identity->rollout_path, key);
  ASSERT_TRUE(marker && *marker) << (marker ? "no marker" : marker.error());
  EXPECT_EQ((*marker)->status, "failed");
  ASSERT_TRUE((*marker)->error);
  EXPECT_EQ(*(*marker)->error, "The loopback model refused this request.");
  const auto history = ledger::load_history();
  const auto row = std::ranges::find(history.runs, key, &model::NightRunRecord::idempotency_key);
  ASSERT_NE(row, history.runs.end());
  EXPECT_EQ(row->status, "blocked");
  EXPECT_NE(row->outcome, std::optional<std::string>("completed"));
  ASSERT_TRUE(row->error);
  EXPECT_EQ(*row->error, "The loopback model refused this request.");
}

}  // namespace
}  // namespace keldane::codex_dispatch
