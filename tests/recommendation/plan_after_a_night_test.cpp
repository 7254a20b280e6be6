// The plan the morning after a night. What the application itself wrote into the tools'
// conversations (the night marker, the night prompt with its contract, the chat's turns) is never
// a goal, a title, an excerpt or a side-effect signal, and a night run's fork is never the session
// that stands for the project. The conversations are written by the real Claude Code and Codex,
// offline; the receipts by the Claude night ledger itself.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/own_chat_sessions.hpp"
#include "chat/operator_prompts.hpp"
#include "claude_dispatch/ledger/receipt.hpp"
#include "claude_dispatch/preflight.hpp"
#include "codex_dispatch/preflight.hpp"
#include "planning/night_contract.hpp"
#include "recommendation/plan.hpp"
#include "recommendation/plan_fixtures.hpp"
#include "sources/workspace_overview.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keldane::recommendation {
namespace {

using test_support::ScopedEnv;

constexpr std::string_view kClaudeGoal = "Split the install guide into per-platform pages";
constexpr std::string_view kCodexGoal = "Fix the flaky retry test in the sync module";

// A scratch home where the real tools write, with the application's data folder inside it.
struct Scratch {
  keldane::testing::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path work = home / "work";
  test_support::LoopbackModel model{dir.path() / "requests.jsonl", "Night answered."};
  std::vector<std::unique_ptr<ScopedEnv>> env;

  Scratch() {
    std::filesystem::create_directories(work);
    for (const auto& [name, value] : test_support::claude_env(home, model)) set(name, value);
    for (const auto& [name, value] : test_support::codex_env(home, home / ".codex")) set(name, value);
    set("XDG_DATA_HOME", (home / ".local/share").string());
    test_support::write_codex_config(home / ".codex", model);
    platform::ProcessSpec git;
    git.program = "/usr/bin/git";
    git.args = {"init", "-q", work.string()};
    const auto initialised = platform::run(git, std::chrono::seconds(20));
    EXPECT_TRUE(initialised && initialised->success());
    work = std::filesystem::canonical(work);
  }

  // Put back in the reverse order of setting: one name may have been set twice.
  ~Scratch() {
    while (!env.empty()) env.pop_back();
  }

  void set(const std::string& name, const std::string& value) {
    env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
  }

  platform::RunResult run(const std::filesystem::path& program, std::vector<std::string> args,
                          std::string input = {}) const {
    platform::ProcessSpec spec;
    spec.program = program.string();
    spec.args = std::move(args);
    spec.working_dir = work.string();
    spec.stdin_mode = platform::InputMode::Bytes;
    spec.stdin_bytes = std::move(input);
    auto ran = platform::run(spec, std::chrono::seconds(90));
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->out + ran->err : ran.error());
    return ran.value_or(platform::RunResult{});
  }

  // One Claude Code turn; the session it wrote to.
  std::string claude(std::vector<std::string> args, std::string prompt) const {
    args.insert(args.end(), {"-p", "--output-format", "json"});
    const auto result = nlohmann::json::parse(run(test_support::peer_claude(), args, std::move(prompt)).out, nullptr,
                                              false);
    return result.is_object() ? result.value("session_id", "") : "";
  }

  // A Claude night run as the night worker makes it: the user's session forked with the marked
  // prompt, and, unless the run was cut short before it answered, the fork named in its receipt.
  std::string claude_night(const std::string& source, const std::string& goal, bool receipt_names_fork) const {
    const auto draft = night_draft(model::Provider::claude, source, goal);
    const auto key = claude_dispatch::idempotency_key(draft, test::claude_route());
    const auto prompt = claude_dispatch::marker_prompt(key, draft.prompt);
    const auto fork = claude({"--resume=" + source, "--fork-session"}, prompt);
    auto receipt = claude_dispatch::ledger::ClaudeRunReceipt::accepted(key, source, work.string(), prompt, 7200, 40);
    EXPECT_TRUE(claude_dispatch::ledger::claim_receipt(receipt));
    receipt.state = "completed";
    receipt.started_at = receipt.completed_at = receipt.accepted_at;
    receipt.result = "Night answered.";
    if (receipt_names_fork) receipt.fork_session_id = fork;
    EXPECT_TRUE(claude_dispatch::ledger::update_receipt(receipt));
    return fork;
  }

  // A thread written by `codex exec`; its id.
  std::string codex_exec(const std::string& prompt) const {
    const auto out = run(test_support::peer_codex(), {"exec", "--json", "--skip-git-repo-check", prompt}).out;
    const std::string marker = R"("thread_id":")";
    const auto at = out.find(marker);
    if (at == std::string::npos) return {};
    return out.substr(at + marker.size(), out.find('"', at + marker.size()) - at - marker.size());
  }

  // A Codex night turn as the night worker sends it: the contract prompt with its client message id.
  void codex_night(const std::string& thread, const std::string& goal) const {
    const auto draft = night_draft(model::Provider::codex, thread, goal);
    const auto key = codex_dispatch::idempotency_key(draft, test::codex_route());
    nlohmann::json messages = nlohmann::json::array();
    messages.push_back({{"id", 1},
                        {"method", "initialize"},
                        {"params",
                         {{"clientInfo", {{"name", "keldane"}, {"title", "Keldane"}, {"version", "0.1.0"}}},
                          {"capabilities", {{"experimentalApi", true}}}}}});
    messages.push_back({{"method", "initialized"}, {"params", nlohmann::json::object()}});
    messages.push_back({{"id", 2},
                        {"method", "thread/resume"},
                        {"params", {{"threadId", thread}, {"cwd", work.string()}, {"approvalPolicy", "never"}}}});
    messages.push_back({{"id", 3},
                        {"method", "turn/start"},
                        {"params",
                         {{"threadId", thread},
                          {"clientUserMessageId", key},
                          {"input", {{{"type", "text"}, {"text", draft.prompt}}}}}}});
    platform::ProcessSpec spec;
    spec.program = test_support::peer_codex().string();
    spec.args = {"app-server", "--listen", "stdio://"};
    spec.working_dir = work.string();
    spec.stdin_mode = platform::InputMode::Pipe;
    spec.stdout_mode = platform::OutputMode::Lines;
    auto child = platform::spawn(spec);
    ASSERT_TRUE(child) << child.error();
    // Each request waits for the answer to the one before, and the turn for its end.
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool completed = false;
    ASSERT_TRUE(child->write_line(messages[sent++].dump()));
    ASSERT_TRUE(child->write_line(messages[sent++].dump()));
    while (!completed && std::chrono::steady_clock::now() < deadline) {
      auto polled = child->poll_line(std::chrono::milliseconds(500));
      if (polled.status == platform::PollStatus::Ended) break;
      if (polled.status != platform::PollStatus::Line) continue;
      const auto message = nlohmann::json::parse(polled.line, nullptr, false);
      if (message.value("id", -1) == 1 || message.value("id", -1) == 2) {
        ASSERT_TRUE(child->write_line(messages[sent++].dump())) << polled.line;
      }
      completed = message.value("method", "") == "turn/completed";
    }
    child->close_stdin();
    child->wait(std::chrono::seconds(10));
    ASSERT_TRUE(completed) << "the night turn did not complete";
  }

  // The draft a plan would have made of `goal` for this folder's session.
  model::NightRunDraft night_draft(model::Provider surface, const std::string& session, const std::string& goal) const {
    model::OvernightCandidate candidate;
    candidate.rank = 1;
    candidate.project = "work";
    candidate.cwd = work.string();
    candidate.goal = goal + " — 검증 가능한 결과까지 진행";
    candidate.provider = candidate.execution_surface = surface;
    candidate.execution_route_id = std::string(model::tag(surface)) + ":native";
    candidate.resume_existing = true;
    candidate.native_session_id = session;
    candidate.expected_outcome = "범위가 분리된 변경 세트와 테스트·검증 결과, 남은 장애물의 아침 보고";
    candidate.verification = {"프로젝트의 기존 테스트·타입 검사·빌드 중 관련 검증을 통과할 것"};
    candidate.estimated_hours = 2;
    return night_contract::build(candidate);
  }
};

// What the plan must show: the user's own goal, and the session it continues when one is known.
struct Expected {
  std::string goal;
  std::optional<std::string> resumes;
};

struct Case {
  std::string name;
  std::function<Expected(Scratch&)> write;
};

// Words that only the application's own texts put there.
bool carries_own_text(std::string_view text) {
  for (std::string_view word : {"keldane-night", "Overnight goal", "배포", "결제", "삭제", "사용자:", "Tamsel"}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

TEST(PlanAfterANightTest, TheAppsOwnTextsAreNoGoalAndANightsForkDoesNotStandForTheProject) {
  const std::vector<Case> cases = {
      {"a Claude fork carrying the marker, named by its receipt",
       [](Scratch& scratch) {
         const auto source = scratch.claude({}, std::string(kClaudeGoal));
         scratch.claude_night(source, std::string(kClaudeGoal), true);
         return Expected{std::string(kClaudeGoal), source};
       }},
      {"a Claude fork carrying the marker, cut short before its receipt named it",
       [](Scratch& scratch) {
         const auto source = scratch.claude({}, std::string(kClaudeGoal));
         scratch.claude_night(source, std::string(kClaudeGoal), false);
         return Expected{std::string(kClaudeGoal), std::nullopt};
       }},
      {"a second night that forked the first night's fork, nesting its marked prompt",
       [](Scratch& scratch) {
         const auto source = scratch.claude({}, std::string(kClaudeGoal));
         const auto first = scratch.claude_night(source, std::string(kClaudeGoal), true);
         const auto nested = scratch.night_draft(model::Provider::claude, first, std::string(kClaudeGoal));
         scratch.claude_night(first, claude_dispatch::marker_prompt("kdl-claude-0", nested.prompt), true);
         return Expected{std::string(kClaudeGoal), source};
       }},
      {"a Codex thread whose latest turn is the night prompt",
       [](Scratch& scratch) {
         const auto thread = scratch.codex_exec(std::string(kCodexGoal));
         scratch.codex_night(thread, std::string(kCodexGoal));
         return Expected{std::string(kCodexGoal), thread};
       }},
      {"the chat's own Codex thread in the folder, its store out of reach, asking about 배포 and 결제",
       [](Scratch& scratch) {
         const auto source = scratch.claude({}, std::string(kClaudeGoal));
         scratch.codex_exec(chat::single_turn_prompt("오늘 밤 배포 전에 결제 모듈을 삭제해도 될까?", 8.0, "ko"));
         return Expected{std::string(kClaudeGoal), std::nullopt};
       }},
  };

  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    Scratch scratch;
    const Expected expected = test_case.write(scratch);
    const Result<chat::ChatStore> no_store = fail("the chat's store is out of reach");

    PlanSources sources = app::plan_sources(no_store);
    sources.load_budgets = [] { return std::vector{test::budget(model::Provider::claude), test::budget(model::Provider::codex)}; };
    sources.load_routes = [](std::span<const model::ResourceBudget>, platform::WallTime) {
      return test::inventory({test::claude_route(), test::codex_route()});
    };
    sources.host.power_supply_root = scratch.home / "no-sys";
    sources.host.lid_root = scratch.home / "no-proc";
    sources.host.sleep_inhibitor_available = [] { return true; };
    sources.build_preflights = [](const std::vector<model::NightRunDraft>&, const model::ExecutionRouteInventory&) {
      return std::vector<model::DispatchPreflight>{};
    };
    // What the conversations say is asked here, not whether the night's work is done: a completed
    // run of the same goal would leave the project out until the user writes again.
    sources.load_night_runs = {};
    const auto plan = build_overnight_plan_read_only(8, sources);
    ASSERT_TRUE(plan) << plan.error();

    // One candidate for the folder, none excluded: the contract's words tripped no gate.
    EXPECT_TRUE(plan->exclusions.empty()) << plan->exclusions.front().reason;
    ASSERT_EQ(plan->candidates.size(), 1u);
    const auto& candidate = plan->candidates.front();
    EXPECT_EQ(candidate.cwd, scratch.work.string());
    EXPECT_TRUE(candidate.goal.starts_with(expected.goal)) << candidate.goal;
    EXPECT_FALSE(carries_own_text(candidate.goal)) << candidate.goal;
    for (const auto& line : candidate.evidence) EXPECT_FALSE(carries_own_text(line)) << line;
    if (expected.resumes) {
      EXPECT_EQ(candidate.native_session_id, expected.resumes);
    }
    ASSERT_EQ(plan->run_drafts.size(), 1u);
    EXPECT_EQ(plan->run_drafts.front().goal, night_contract::clean(candidate.goal));

    // The window and the chat's tools read the same: no title or excerpt of the app's own.
    const auto overview = build_workspace_overview(app::sources_context(no_store), default_readers());
    for (const auto& item : overview.control_board.items) EXPECT_FALSE(carries_own_text(item.title)) << item.title;
    for (const auto& session : overview.snapshot.sessions) {
      EXPECT_FALSE(session.title && carries_own_text(*session.title)) << *session.title;
    }
    for (const auto& brief : overview.context_index.projects) {
      for (const auto& excerpt : brief.excerpts) EXPECT_FALSE(carries_own_text(excerpt.text)) << excerpt.text;
    }
    if (overview.tamsel_watch.focus) {
      EXPECT_FALSE(carries_own_text(overview.tamsel_watch.focus->title));
    }
  }
}

}  // namespace
}  // namespace keldane::recommendation
