// generate_overnight_plan end to end: keldane-invoke with HOME pointed at a fixture home, read back
// as the record the window receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "model/json/json.hpp"
#include "model/plan.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "support/invoke.hpp"
#include "support/own_chats.hpp"
#include "support/plan_home.hpp"

namespace keldane {
namespace {

using test_support::FixtureHome;

model::OvernightPlan plan_of(const FixtureHome& home, const std::string& args) {
  const auto result = testing::invoke_command(home.path(), "generate_overnight_plan", args);
  EXPECT_EQ(result.status.code, 0) << result.err;
  auto plan = json::read_text<model::OvernightPlan>(result.out);
  EXPECT_TRUE(plan.has_value()) << plan.error() << "\n" << result.out.substr(0, 2000);
  return plan.value_or(model::OvernightPlan{});
}

TEST(PlanInvokeTest, OneCandidatePerRouteFromAFixtureHome) {
  FixtureHome home;
  const test_support::Clock at{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  test_support::write_usage_tools(home);
  test_support::write_route_tools(home);
  test_support::write_plan_sessions(home, at);

  const auto plan = plan_of(home, R"({"sleepHours":8})");
  EXPECT_EQ(plan.sleep_hours, 8.0);
  EXPECT_EQ(plan.sessions_considered, 3u);
  EXPECT_EQ(plan.budgets.size(), 3u);
  for (const auto& budget : plan.budgets) EXPECT_EQ(budget.state, model::ResourceState::ready) << budget.source_label;
  std::set<std::string> routes;
  for (const auto& candidate : plan.candidates) routes.insert(candidate.execution_route_id);
  EXPECT_EQ(routes, (std::set<std::string>{"claude:native", "codex:native", "hermes:default"}));
  ASSERT_EQ(plan.run_drafts.size(), 3u);
  // One preflight per run, in the drafts' order.
  ASSERT_EQ(plan.dispatch_preflights.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(plan.dispatch_preflights[i].draft_id, plan.run_drafts[i].id);
    EXPECT_TRUE(plan.dispatch_preflights[i].read_only);
  }
  for (const auto& preflight : plan.dispatch_preflights) {
    if (preflight.surface == model::Provider::hermes) {
      EXPECT_EQ(preflight.state, model::DispatchPreflightState::ready_for_approval) << json::to_compact(preflight);
    }
    // The fake Codex never answers the app-server handshake: a probe with no answer in its time
    // says the protocol is not known (the start looks again) and the plan still arrives.
    if (preflight.surface == model::Provider::codex) {
      EXPECT_EQ(preflight.state, model::DispatchPreflightState::ready_for_approval) << json::to_compact(preflight);
      const auto protocol = std::ranges::find(preflight.checks, "protocol", &model::PreflightCheck::key);
      ASSERT_NE(protocol, preflight.checks.end());
      EXPECT_EQ(protocol->level, model::PreflightLevel::info) << protocol->message;
    }
  }
  EXPECT_TRUE(plan.exclusions.empty()) << json::to_compact(plan.exclusions) << json::to_compact(plan.budgets);
  EXPECT_EQ(plan.route_inventory.routes.size(), 6u);
  EXPECT_EQ(plan.host_readiness.checks.size(), 4u);
  // Only drafts that can run hold a slot. The fake Claude Code is too old, so the Hermes and Codex
  // runs have their lanes and the blocked draft stays listed without one.
  ASSERT_EQ(plan.schedule.lanes.size(), 2u) << json::to_compact(plan.schedule);
  for (const auto& preflight : plan.dispatch_preflights) {
    const auto draft = std::ranges::find(plan.run_drafts, preflight.draft_id, &model::NightRunDraft::id);
    ASSERT_NE(draft, plan.run_drafts.end());
    const bool slotted = std::ranges::any_of(plan.schedule.lanes, [&](const model::NightScheduleLane& lane) {
      return std::ranges::any_of(lane.slots, [&](const model::NightScheduleSlot& slot) {
        return slot.candidate_rank == draft->candidate_rank && slot.route_id == draft->route_id;
      });
    });
    EXPECT_EQ(slotted, preflight.state == model::DispatchPreflightState::ready_for_approval) << draft->project;
  }
  EXPECT_EQ(plan.schedule.lanes[0].slots.at(0).starts_after_hours, 0.0);
}

// An approved night that still holds work for the Codex project's folder: that work is not offered
// a second time under a new key until the night's items there are final or its deadline has passed.
TEST(PlanInvokeTest, WorkThatALiveNightHoldsIsNotOfferedAgain) {
  FixtureHome home;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const test_support::Clock at{now};
  test_support::write_usage_tools(home);
  test_support::write_route_tools(home);
  test_support::write_plan_sessions(home, at);
  const auto plans = home / ".local/share/keldane/night-plans";
  const std::string held_reason =
      "이미 승인된 밤 계획에 이 작업공간의 대기·실행 중 작업이 남아 있어 같은 작업을 다시 제안하지 않습니다.";

  auto night = test_support::sample_plan("kdl-portfolio-00000000000000000026", now - std::chrono::hours(1));
  auto& api_item = night.lanes[1].items[0];
  // Another path into the same working copy, as an earlier plan may have written it.
  api_item.approved.dispatch.draft.workspace = (home / "work/api/.").string();
  night.state = "running";
  ASSERT_TRUE(night_coordinator::ledger::claim_at(plans, night));

  struct Case {
    std::string_view name;
    night_coordinator::CoordinatorItemState state;
    std::chrono::hours approved_ago;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"running", night_coordinator::CoordinatorItemState::running, std::chrono::hours(1), false},
      {"starting", night_coordinator::CoordinatorItemState::starting, std::chrono::hours(1), false},
      {"pending", night_coordinator::CoordinatorItemState::pending, std::chrono::hours(1), false},
      {"uncertain: its run may still be going", night_coordinator::CoordinatorItemState::uncertain,
       std::chrono::hours(1), false},
      {"final", night_coordinator::CoordinatorItemState::completed, std::chrono::hours(1), true},
      {"running past the night's deadline", night_coordinator::CoordinatorItemState::running, std::chrono::hours(9),
       true},
  };
  for (const auto& c : cases) {
    api_item.state = c.state;
    night.approved_at = now - c.approved_ago;
    night.deadline_at = night.approved_at + std::chrono::hours(8);
    ASSERT_TRUE(night_coordinator::ledger::update_at(plans, night)) << c.name;

    const auto plan = plan_of(home, R"({"sleepHours":8})");
    const bool proposed = std::ranges::any_of(plan.candidates, [](const auto& c) { return c.project == "api"; });
    const bool drafted = std::ranges::any_of(plan.run_drafts, [](const auto& d) { return d.project == "api"; });
    const bool keyed = std::ranges::any_of(plan.dispatch_preflights, [&](const auto& p) {
      return std::ranges::any_of(plan.run_drafts,
                                 [&](const auto& d) { return d.id == p.draft_id && d.project == "api"; });
    });
    const bool excluded = std::ranges::any_of(plan.exclusions, [&](const model::ExcludedProject& e) {
      return e.project == "api" && e.reason == held_reason;
    });
    EXPECT_EQ(proposed, c.offered) << c.name;
    EXPECT_EQ(drafted, c.offered) << c.name;
    EXPECT_EQ(keyed, c.offered) << c.name;
    EXPECT_EQ(excluded, !c.offered) << c.name << ": " << json::to_compact(plan.exclusions);
    // The other projects are not held by the night and stay offered.
    EXPECT_EQ(plan.candidates.size(), c.offered ? 3u : 2u) << c.name;
  }
}

// The chat's own Claude session and Codex thread are the user's questions to the app, not work to
// continue: the plan considers only the Grok session beside them.
TEST(PlanInvokeTest, TheChatsOwnThreadsAreNoCandidates) {
  FixtureHome home;
  const test_support::Clock at{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  test_support::write_usage_tools(home);
  test_support::write_route_tools(home);
  test_support::write_plan_sessions(home, at);
  test_support::write_own_chats(
      home, {{model::ChatProvider::claude_subscription, std::string(test_support::kPlanClaudeId)},
             {model::ChatProvider::codex_subscription, std::string(test_support::kPlanCodexId)}});

  const auto plan = plan_of(home, R"({"sleepHours":8})");
  EXPECT_EQ(plan.sessions_considered, 1u);
  ASSERT_FALSE(plan.candidates.empty());
  for (const auto& candidate : plan.candidates) {
    EXPECT_EQ(candidate.project, "site") << json::to_compact(candidate);
    EXPECT_EQ(candidate.source_session_ids, std::vector<std::string>{"grok:grok-plan"});
  }
}

TEST(PlanInvokeTest, AnEmptyHomeAnswersAPlanWithoutRuns) {
  FixtureHome home;
  const auto plan = plan_of(home, R"({"sleepHours":8})");
  EXPECT_TRUE(plan.candidates.empty());
  EXPECT_TRUE(plan.run_drafts.empty());
  EXPECT_TRUE(plan.schedule.lanes.empty());
  EXPECT_EQ(plan.route_inventory.routes.size(), 6u);
  ASSERT_EQ(plan.budgets.size(), 3u);
  for (const auto& budget : plan.budgets) EXPECT_EQ(budget.state, model::ResourceState::unavailable);
  for (const auto& route : plan.route_inventory.routes) EXPECT_EQ(route.state, model::ResourceState::unavailable);
}

TEST(PlanInvokeTest, UnusableSleepHoursAreRefused) {
  FixtureHome home;
  for (const std::string hours : {"0", "17", "0.99", "16.01", "-1"}) {
    const auto result = testing::invoke_command(home.path(), "generate_overnight_plan", R"({"sleepHours":)" + hours + "}");
    EXPECT_EQ(result.status.code, 1) << hours;
    EXPECT_EQ(result.err, "수면 시간은 1시간에서 16시간 사이여야 합니다.\n") << hours;
  }
  // Text is no number; JSON has no NaN, so the reader refuses it before the plan could.
  const auto text = testing::invoke_command(home.path(), "generate_overnight_plan", R"({"sleepHours":"8"})");
  EXPECT_EQ(text.status.code, 1);
  EXPECT_TRUE(text.err.starts_with("invalid args `sleepHours` for command `generate_overnight_plan`: ")) << text.err;
  const auto nan = testing::invoke_command(home.path(), "generate_overnight_plan", R"({"sleepHours":NaN})");
  EXPECT_EQ(nan.status.code, 1);
  EXPECT_TRUE(nan.out.empty());
  const auto missing = testing::invoke_command(home.path(), "generate_overnight_plan", "{}");
  EXPECT_EQ(missing.err,
            "invalid args `sleepHours` for command `generate_overnight_plan`: command generate_overnight_plan missing "
            "required key sleepHours\n");
}

}  // namespace
}  // namespace keldane
