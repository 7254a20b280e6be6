#pragma once

// Small valid coordinator plans for the ledger, history and morning tests. Header-only: the test
// build compiles only *_test.cpp files.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "night_coordinator/ledger/plan.hpp"
#include "platform/time_text.hpp"

namespace keldane::test_support {

inline platform::WallTime instant(const char* text) { return *platform::parse_rfc3339_instant(text); }

// An approved Claude run that passes every contract check of the ledger.
inline model::ApprovedPortfolioItem approved_run(const std::string& draft_id, double starts_after_hours,
                                                 double time_budget_hours,
                                                 model::Provider surface = model::Provider::claude) {
  model::ApprovedPortfolioItem item;
  auto& draft = item.dispatch.draft;
  draft.id = draft_id;
  draft.project = "project-" + draft_id;
  draft.route_id = "route-" + draft_id;
  draft.workspace = "/nonexistent/workspace/" + draft_id;
  draft.time_budget_hours = time_budget_hours;
  draft.goal = "Finish " + draft_id;
  draft.prompt = "Overnight goal\nFinish " + draft_id;
  draft.approval_required = true;
  draft.dispatch_supported = true;
  draft.external_side_effects_allowed = false;
  auto& preflight = item.dispatch.preflight;
  preflight.draft_id = draft_id;
  preflight.state = model::DispatchPreflightState::ready_for_approval;
  preflight.surface = surface;
  preflight.idempotency_key = "kdl-test-" + draft_id;
  preflight.read_only = true;
  preflight.execution_enabled = false;
  item.starts_after_hours = starts_after_hours;
  item.time_budget_hours = time_budget_hours;
  return item;
}

inline night_coordinator::CoordinatorItem pending_item(const std::string& draft_id, double starts_after_hours,
                                                       double time_budget_hours,
                                                       model::Provider surface = model::Provider::claude) {
  night_coordinator::CoordinatorItem item;
  item.approved = approved_run(draft_id, starts_after_hours, time_budget_hours, surface);
  return item;
}

// An accepted eight-hour night: a Claude lane of two items and a Codex lane of one.
inline night_coordinator::CoordinatorPlan sample_plan(const std::string& plan_id = "kdl-portfolio-0123456789abcdef0123",
                                                      platform::WallTime approved_at = instant("2026-12-14T22:00:00Z"),
                                                      int hours = 8) {
  night_coordinator::CoordinatorPlan plan;
  plan.idempotency_key = plan_id;
  plan.approved_at = approved_at;
  plan.deadline_at = approved_at + std::chrono::hours(hours);
  plan.updated_at = approved_at;
  plan.state = "accepted";
  plan.lanes.push_back({model::CapacityPool::claude_subscription, {pending_item("a", 0, 2), pending_item("b", 2, 3)}});
  plan.lanes.push_back({model::CapacityPool::codex_subscription, {pending_item("c", 0, 4, model::Provider::codex)}});
  return plan;
}

// Points the application's data folder at `dir` for the rest of the test process.
inline std::filesystem::path use_data_home(const std::filesystem::path& dir) {
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  return dir / "keldane" / "night-plans";
}

}  // namespace keldane::test_support
