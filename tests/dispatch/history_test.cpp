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

}  // namespace
}  // namespace keldane::dispatch
