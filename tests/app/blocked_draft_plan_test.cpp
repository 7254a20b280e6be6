// A draft whose preflight is blocked keeps no slot ahead of a ready one: through the command table of
// one application state, as the window plans and approves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/command_table.hpp"
#include "app/own_chat_sessions.hpp"
#include "model/approval_challenge.hpp"
#include "model/json/json.hpp"
#include "model/json/value.hpp"
#include "model/plan.hpp"
#include "operator_chat/tools.hpp"
#include "support/call_command.hpp"
#include "support/plan_home.hpp"
#include "support/scoped_env.hpp"

namespace keldane::app {
namespace {

using namespace std::chrono_literals;
using test_support::call;

// A Grok session of the project in `folder`, answered by Hermes on the Grok subscription.
void write_grok_session(const test_support::FixtureHome& home, const test_support::Clock& at, const std::string& id,
                        const std::string& folder, const std::string& title, std::chrono::minutes updated) {
  home.write(".grok/sessions/-work-" + id + "/" + id + "/summary.json",
             R"({"generated_title":")" + title + R"(","created_at":")" + at.text(updated + 30min) +
                 R"(","updated_at":")" + at.text(updated) + R"(","info":{"cwd":")" + folder + R"("}})");
}

TEST(BlockedDraftPlanTest, TheReadyDraftBehindABlockedOneTakesTheLanesFirstSlot) {
  test_support::FixtureHome home;
  test_support::ScopedEnv home_env("HOME", home.path().c_str());
  test_support::ScopedEnv data_env("XDG_DATA_HOME", (home / ".local/share").c_str());
  test_support::ScopedEnv path_env("PATH", "/usr/bin:/bin");
  const test_support::Clock at{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  test_support::write_usage_tools(home);
  test_support::write_route_tools(home);
  // cli ranks first (two sessions, the newest), but its folder is no Git working copy: its preflight
  // is blocked. docs is a Git working copy on the same subscription.
  const std::string cli = home.make_dir("work/cli").string();
  const std::string docs = home.make_dir("work/docs").string();
  platform::ProcessSpec git;
  git.program = "/usr/bin/git";
  git.args = {"init", "-q", docs};
  ASSERT_TRUE(platform::run(git, std::chrono::seconds(30)).value_or(platform::RunResult{}).success());
  write_grok_session(home, at, "cli-a", cli, "Speed up the command line start", 5min);
  write_grok_session(home, at, "cli-b", cli, "Speed up the command line start", 8min);
  write_grok_session(home, at, "docs", docs, "Document the config file format", 50min);

  AppState state(fail("no store"));
  // Three hours: cli's 2.5 would leave docs less than the shortest run.
  const auto planned = call(state, "generate_overnight_plan", R"({"sleepHours":3})");
  ASSERT_TRUE(planned) << planned.error();
  const auto plan = json::read_text<model::OvernightPlan>(*planned).value();

  const auto candidate = [&](std::string_view project) {
    return std::ranges::find(plan.candidates, project, &model::OvernightCandidate::project);
  };
  const auto draft = [&](std::string_view project) {
    return std::ranges::find(plan.run_drafts, project, &model::NightRunDraft::project);
  };
  const auto preflight = [&](std::string_view project) {
    return std::ranges::find(plan.dispatch_preflights, draft(project)->id, &model::DispatchPreflight::draft_id);
  };
  ASSERT_NE(candidate("cli"), plan.candidates.end()) << json::to_compact(plan.exclusions);
  ASSERT_NE(candidate("docs"), plan.candidates.end()) << json::to_compact(plan.exclusions);
  EXPECT_TRUE(plan.exclusions.empty()) << json::to_compact(plan.exclusions);

  // cli stays listed, with its draft and the check that blocks it, and keeps the rank it was
  // checked at.
  EXPECT_EQ(candidate("cli")->rank, 1u);
  ASSERT_NE(draft("cli"), plan.run_drafts.end());
  ASSERT_NE(preflight("cli"), plan.dispatch_preflights.end());
  EXPECT_EQ(preflight("cli")->state, model::DispatchPreflightState::blocked);
  const auto workspace = std::ranges::find(preflight("cli")->checks, "workspace", &model::PreflightCheck::key);
  ASSERT_NE(workspace, preflight("cli")->checks.end());
  EXPECT_EQ(workspace->level, model::PreflightLevel::block);

  // The lane holds docs alone, from the start, with its whole budget.
  ASSERT_EQ(plan.schedule.lanes.size(), 1u) << json::to_compact(plan.schedule);
  const auto& lane = plan.schedule.lanes[0];
  EXPECT_EQ(lane.capacity_pool, model::CapacityPool::grok_subscription);
  ASSERT_EQ(lane.slots.size(), 1u) << json::to_compact(lane);
  EXPECT_EQ(lane.slots[0].project, "docs");
  EXPECT_EQ(lane.slots[0].candidate_rank, candidate("docs")->rank);
  EXPECT_EQ(lane.slots[0].starts_after_hours, 0.0);
  EXPECT_EQ(lane.slots[0].time_budget_hours, 2.0);
  EXPECT_TRUE(lane.slots[0].wait_reasons.empty());
  EXPECT_EQ(draft("docs")->time_budget_hours, 2.0);
  ASSERT_NE(preflight("docs"), plan.dispatch_preflights.end());
  EXPECT_EQ(preflight("docs")->state, model::DispatchPreflightState::ready_for_approval)
      << json::to_compact(preflight("docs")->checks);

  // The chat's overnight tool names docs, the run the view features, and tells the model why cli
  // cannot run.
  const auto told = chat::execute_tool("recommend_overnight", {{"sleep_hours", 3}}, std::nullopt,
                                       chat_tool_sources(fail("no store")));
  ASSERT_TRUE(told) << told.error();
  EXPECT_EQ(told->trace.summary, "후보 1개 · 1순위 docs → hermes · 실행 차단 1개");
  const auto told_value = json::SortedValue::parse(told->output);
  ASSERT_EQ(told_value["candidates"].size(), 2u);
  EXPECT_EQ(told_value["candidates"][0]["project"], "cli");
  EXPECT_EQ(told_value["candidates"][0]["blocked"], true);
  EXPECT_EQ(told_value["candidates"][0]["blocked_because"].size(), 1u);
  EXPECT_EQ(told_value["candidates"][1]["blocked"], false);

  // docs is approved alone ...
  const auto alone = call(state, "prepare_dispatch_approval",
                          json::to_compact(json::Value{{"draftId", preflight("docs")->draft_id},
                                                       {"idempotencyKey", preflight("docs")->idempotency_key}}));
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(json::read_text<model::ApprovalChallenge>(*alone).value().project, "docs");
  EXPECT_FALSE(call(state, "prepare_dispatch_approval",
                    json::to_compact(json::Value{{"draftId", preflight("cli")->draft_id},
                                                 {"idempotencyKey", preflight("cli")->idempotency_key}})));

  // ... and as the whole night, which holds docs alone, starting now.
  const auto night = call(state, "prepare_portfolio_approval", "{}");
  ASSERT_TRUE(night) << night.error();
  const auto challenge = json::read_text<model::PortfolioApprovalChallenge>(*night).value();
  ASSERT_EQ(challenge.items.size(), 1u);
  EXPECT_EQ(challenge.items[0].project, "docs");
  EXPECT_EQ(challenge.items[0].starts_after_hours, 0.0);
  EXPECT_EQ(challenge.deferred_count, 0u);
  EXPECT_EQ(challenge.confirmation_phrase, "오늘 밤 1개 예약 승인");
}

}  // namespace
}  // namespace keldane::app
