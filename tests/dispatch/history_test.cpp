#include "dispatch/history.hpp"

#include <gtest/gtest.h>

#include "platform/time_utils.hpp"
#include "support/fixture_home.hpp"

namespace keldane::dispatch {
namespace {

model::NightRunRecord run(model::Provider surface, std::string id, std::optional<std::string> created,
                          std::optional<std::string> completed = std::nullopt) {
  model::NightRunRecord record;
  record.surface = surface;
  record.task_id = std::move(id);
  record.created_at = std::move(created);
  record.completed_at = std::move(completed);
  return record;
}

std::string at(int minute) { return "2026-03-01T01:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00+00:00"; }

TEST(NightRunHistoryTest, NewerRunsOfOtherRoutesPushOutTheOldestHermesRows) {
  RouteRuns hermes;
  for (int n = 0; n < 20; ++n) hermes.runs.push_back(run(model::Provider::hermes, "h" + std::to_string(n), at(30 - n)));
  hermes.warnings.push_back("hermes warning");
  RouteRuns codex;
  for (int n = 0; n < 5; ++n) codex.runs.push_back(run(model::Provider::codex, "c" + std::to_string(n), at(40 + n)));
  codex.warnings.push_back("codex warning");

  const platform::ManualClock clock(test_support::fixture_now());
  const auto history = merge_night_run_history({hermes, codex, RouteRuns{{}, {"claude warning"}}}, clock);
  ASSERT_EQ(history.runs.size(), 20u);
  EXPECT_EQ(history.runs.front().task_id, "c4");
  EXPECT_EQ(history.runs[4].task_id, "c0");
  EXPECT_EQ(history.runs[5].task_id, "h0");
  EXPECT_EQ(history.runs.back().task_id, "h14");
  EXPECT_EQ(history.warnings, (std::vector<std::string>{"hermes warning", "codex warning", "claude warning"}));
  EXPECT_EQ(history.generated_at, time_utils::now_rfc3339(clock));
  EXPECT_TRUE(history.read_only);
  EXPECT_EQ(history.methodology,
            "Hermes 전용 보드, Codex provider rollout, Claude fork transcript와 로컬 실행 영수증을 읽기 전용으로 "
            "결합했습니다.");
}

TEST(NightRunHistoryTest, TheFirstPresentTimeSortsAndTiesKeepTheRouteOrder) {
  RouteRuns hermes{{run(model::Provider::hermes, "untimed", std::nullopt),
                    run(model::Provider::hermes, "tie-hermes", at(5)),
                    run(model::Provider::hermes, "completed-late", at(1), at(50))},
                   {}};
  RouteRuns claude{{run(model::Provider::claude, "tie-claude", at(5))}, {}};
  const auto history = merge_night_run_history({hermes, RouteRuns{}, claude}, platform::system_clock());
  std::vector<std::string> order;
  for (const auto& record : history.runs) order.push_back(record.task_id);
  EXPECT_EQ(order, (std::vector<std::string>{"completed-late", "tie-hermes", "tie-claude", "untimed"}));
}

// Only a run that ended completed with the worker's handoff counts as done work; the row's start
// (else its creation) is when it ran.
TEST(GoalRunTest, DoneOnlyWhenCompletedWithAHandoff) {
  struct Case {
    std::string_view name;
    std::string status;
    std::optional<std::string> outcome;
    std::optional<std::string> summary;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"completed with a handoff", "done", "completed", "Fixed the parser.", true},
      {"completed without a handoff", "done", "completed", std::nullopt, false},
      {"a handoff of white space", "done", "completed", " \n", false},
      {"done without a completed attempt", "done", std::nullopt, "Fixed.", false},
      {"blocked", "blocked", "blocked", "Could not verify.", false},
      {"still running", "running", std::nullopt, std::nullopt, false},
      {"sent back for review", "review", "completed", "Fixed.", false},
  };
  for (const auto& c : cases) {
    auto row = run(model::Provider::hermes, "t", at(1));
    row.title = "Finish the parser tests";
    row.workspace = "/work/alpha";
    row.status = c.status;
    row.outcome = c.outcome;
    row.summary = c.summary;
    const auto goal = goal_run(row, std::nullopt);
    EXPECT_EQ(goal.completed, c.completed) << c.name;
    EXPECT_EQ(goal.goal, "Finish the parser tests");
    EXPECT_EQ(goal.started_at, at(1)) << "the creation when no start is known";
  }
  auto started = run(model::Provider::codex, "t", at(1));
  started.started_at = at(2);
  EXPECT_EQ(goal_run(started, "codex:t1").started_at, at(2));
  EXPECT_EQ(goal_run(started, "codex:t1").source_session, "codex:t1");
  EXPECT_EQ(goal_run(started, "codex:t1", "codex:t1").own_session, "codex:t1");
}

// A run has ended when nothing of it can go on: a final Claude receipt or Codex turn (the rows'
// outcome), a Hermes task done or archived. A stale receipt, an open turn, or a Hermes task that
// waits on the board for a person has not, whatever its outcome so far.
TEST(GoalRunTest, EndedOnlyWhenTheRecordIsFinal) {
  using model::Provider;
  struct Case {
    std::string_view name;
    Provider surface;
    std::string status;
    std::optional<std::string> outcome;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"a Claude run completed", Provider::claude, "done", "completed", true},
      {"a Claude run failed, timed out or its worker gone", Provider::claude, "blocked", "blocked", true},
      {"a stale Claude receipt", Provider::claude, "blocked", std::nullopt, false},
      {"a Claude run at work or settling", Provider::claude, "running", std::nullopt, false},
      {"a Codex turn completed", Provider::codex, "done", "completed", true},
      {"a Codex turn failed or aborted", Provider::codex, "blocked", "blocked", true},
      {"a Codex turn in progress", Provider::codex, "running", std::nullopt, false},
      {"a Hermes task done", Provider::hermes, "done", "completed", true},
      {"a Hermes task archived", Provider::hermes, "archived", "blocked", true},
      {"a Hermes task blocked on its board", Provider::hermes, "blocked", "blocked", false},
      {"a Hermes task sent back for review", Provider::hermes, "review", "completed", false},
      {"a Hermes task running", Provider::hermes, "running", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto row = run(c.surface, "t", at(1), at(5));
    row.status = c.status;
    row.outcome = c.outcome;
    const auto goal = goal_run(row, std::nullopt);
    EXPECT_EQ(goal.ended, c.ended) << c.name;
    EXPECT_EQ(goal.ended_at, c.ended ? std::optional(at(5)) : std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace keldane::dispatch
