// Which run decides whether a candidate's work is done, and which turn of the user's reopens it.
#include <gtest/gtest.h>

#include "recommendation/plan_fixtures.hpp"
#include "recommendation/scoring.hpp"
#include "support/temp_dir.hpp"

namespace keldane::recommendation {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr std::string_view kGoal = "Tighten the landing page copy — 검증 가능한 결과까지 진행";

dispatch::GoalRun run(Provider surface, std::optional<std::string> session, std::string workspace,
                      std::string started_at, bool completed, std::string goal = std::string(kGoal)) {
  return {surface, std::move(goal), std::move(session), std::move(workspace), std::move(started_at), completed};
}

model::ContextExcerpt user_turn(std::string session, std::string at) {
  return {Provider::claude, std::move(session), model::ContextRole::user, "Tighten the landing page copy",
          std::move(at)};
}

model::ContextExcerpt assistant_turn(std::string session, std::string at) {
  return {Provider::codex, std::move(session), model::ContextRole::assistant, "The landing page copy is tighter now.",
          std::move(at)};
}

TEST(DoneWorkTest, TheLatestRunOfTheGoalAndTheSourceSessionsTurnsDecide) {
  keldane::testing::TempDir dir;
  const std::string site = dir.path().string();
  const std::string other = (dir.path() / "other").string();

  model::OvernightCandidate claude;
  claude.project = "site";
  claude.cwd = site;
  claude.goal = std::string(kGoal);
  claude.execution_surface = Provider::claude;
  claude.resume_existing = true;
  claude.native_session_id = "s1";
  claude.source_session_ids = {"claude:s1", "claude:s2"};
  model::OvernightCandidate hermes = claude;
  hermes.execution_surface = Provider::hermes;
  hermes.resume_existing = false;
  hermes.native_session_id.reset();
  model::OvernightCandidate codex = claude;
  codex.execution_surface = Provider::codex;
  codex.native_session_id = "t1";
  codex.source_session_ids = {"codex:t1"};

  struct Case {
    std::string_view name;
    const model::OvernightCandidate* candidate;
    NightRuns runs;
    std::vector<model::ContextExcerpt> turns;
    bool done;
  };
  const std::vector<Case> cases = {
      {"completed, nothing written since", &claude, {run(Provider::claude, "claude:s1", site, ago(2h), true)},
       {user_turn("claude:s1", ago(3h))}, true},
      {"completed, the user wrote to the session since", &claude,
       {run(Provider::claude, "claude:s1", site, ago(2h), true)}, {user_turn("claude:s1", ago(1h))}, false},
      {"completed, the user wrote only to another session of the project", &claude,
       {run(Provider::claude, "claude:s1", site, ago(2h), true)}, {user_turn("claude:s2", ago(1h))}, true},
      {"a turn at the run's very start instant is not newer than the run", &claude,
       {run(Provider::claude, "claude:s1", site, ago(2h), true)}, {user_turn("claude:s1", ago(2h))}, true},
      // The night turn's own answer lands in the Codex thread it continued.
      {"the assistant's answer since the run is not the user's turn", &codex,
       {run(Provider::codex, "codex:t1", site, ago(2h), true)}, {assistant_turn("codex:t1", ago(1h))}, true},
      {"times are compared as instants, not as text", &claude,
       {run(Provider::claude, "claude:s1", site, "2023-11-14T22:00:00+09:00", true)},
       {user_turn("claude:s1", "2023-11-14T13:30:00Z")}, false},
      {"the latest run failed", &claude,
       {run(Provider::claude, "claude:s1", site, ago(3h), true),
        run(Provider::claude, "claude:s1", site, ago(2h), false)},
       {}, false},
      {"the latest run completed after a failed one", &claude,
       {run(Provider::claude, "claude:s1", site, ago(2h), true),
        run(Provider::claude, "claude:s1", site, ago(3h), false)},
       {}, true},
      {"a run of another session", &claude, {run(Provider::claude, "claude:s9", site, ago(2h), true)}, {}, false},
      {"a run of another goal", &claude,
       {run(Provider::claude, "claude:s1", site, ago(2h), true, "Rewrite the pricing page")}, {}, false},
      {"the same goal with other white space", &claude,
       {run(Provider::claude, "claude:s1", site, ago(2h), true, std::string(kGoal) + "  ")}, {}, true},
      {"a run without a start time", &claude, {run(Provider::claude, "claude:s1", site, "", true)}, {}, false},
      {"a Hermes task of the workspace", &hermes, {run(Provider::hermes, std::nullopt, site + "/", ago(2h), true)},
       {user_turn("claude:s2", ago(3h))}, true},
      {"a Hermes task, then a turn in any session of the project", &hermes,
       {run(Provider::hermes, std::nullopt, site, ago(2h), true)}, {user_turn("claude:s2", ago(1h))}, false},
      {"a Hermes task of another workspace", &hermes, {run(Provider::hermes, std::nullopt, other, ago(2h), true)}, {},
       false},
      {"a Claude run does not stand for a Hermes task", &hermes,
       {run(Provider::claude, "claude:s1", site, ago(2h), true)}, {}, false},
  };
  for (const auto& c : cases) {
    model::ProjectContextBrief brief;
    brief.project = "site";
    brief.excerpts = c.turns;
    const std::vector briefs{brief};
    const auto reason = done_work_reason(*c.candidate, briefs, c.runs, kNow);
    EXPECT_EQ(reason.has_value(), c.done) << c.name;
  }
}

TEST(DoneWorkTest, TheReasonSaysWhenTheRunBegan) {
  model::OvernightCandidate candidate;
  candidate.cwd = "/work/site";
  candidate.goal = std::string(kGoal);
  candidate.execution_surface = Provider::codex;
  candidate.resume_existing = true;
  candidate.native_session_id = "t1";
  const NightRuns runs{run(Provider::codex, "codex:t1", "/work/site", ago(45min), true)};
  EXPECT_EQ(done_work_reason(candidate, {}, runs, kNow),
            "같은 목표의 야간 실행이 약 45분 전에 시작해 완료된 작업이라, 그 세션에 새 요청이 있을 때까지 다시 제안하지 "
            "않습니다.");
}

}  // namespace
}  // namespace keldane::recommendation
