#pragma once

#include <functional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "connectors/connectors.hpp"
#include "model/board.hpp"
#include "model/plan.hpp"
#include "model/preflight.hpp"
#include "model/session.hpp"
#include "planning/host_readiness.hpp"
#include "platform/time_text.hpp"
#include "recommendation/scoring.hpp"

// Tonight's plan: read-only, explainable line by line, and exactly what an approval will hold the
// user to.
namespace keldane::recommendation {

inline constexpr std::string_view kSleepHoursRefusal = "수면 시간은 1시간에서 16시간 사이여야 합니다.";
inline constexpr std::string_view kUsageThreadFailure = "구독 사용량 증거를 모으지 못했습니다.";

// The plan from gathered evidence, with no preflights yet. The budgets are taken over into it.
model::OvernightPlan build_overnight_plan_inner(std::span<const model::Session> sessions,
                                                std::vector<model::ResourceBudget> budgets,
                                                std::span<const model::ProjectContextBrief> briefs,
                                                const model::ExecutionRouteInventory& inventory,
                                                platform::WallTime now, double sleep_hours,
                                                const host_readiness::HostProbes& host,
                                                const BusyWorkspaces& busy_workspaces = {},
                                                const NightRuns& night_runs = {},
                                                const std::vector<model::OvernightCandidate>& held_back = {},
                                                const NightForks& night_forks = {});

// The night dispatch's check of every proposed run, one preflight per draft in draft order.
using PreflightBuilder = std::function<std::vector<model::DispatchPreflight>(
    const std::vector<model::NightRunDraft>& drafts, const model::ExecutionRouteInventory& inventory)>;

// The sessions a plan is built from, and which of them the night runs forked, both read through one
// source context.
struct PlanSnapshot {
  model::Snapshot snapshot;
  NightForks night_forks;
};

// Everything the entry reaches outside itself; tests put fakes in place.
struct PlanSources {
  std::function<std::vector<model::ResourceBudget>()> load_budgets;
  std::function<PlanSnapshot()> build_snapshot;
  std::function<platform::WallTime()> now;
  std::function<model::ContextIndex(const std::vector<model::Session>&, platform::WallTime)> build_context_index;
  std::function<model::ExecutionRouteInventory(std::span<const model::ResourceBudget>, platform::WallTime)>
      load_routes;
  host_readiness::HostProbes host;
  PreflightBuilder build_preflights;
  // The night runs the routes recorded; none when unset.
  std::function<NightRuns()> load_night_runs;

  // The process's home folder, clock, usage readers and the night dispatch. The snapshot reads the
  // sources through `source_context`, asked afresh for every plan.
  static PlanSources system(std::function<connectors::SourceContext()> source_context =
                                connectors::SourceContext::from_process);
};

// Checks the sleep time (1 to 16 hours), reads usage on a thread of its own while it takes the
// snapshot and the excerpts, then builds the routes, the plan and the preflights. Projects in a busy
// workspace, and work a run has completed, are excluded, never proposed. A draft whose preflight is
// blocked stays listed with its check but gives its slot and its time to the work that can run.
Result<model::OvernightPlan> build_overnight_plan_read_only(double sleep_hours, const PlanSources& sources,
                                                            const BusyWorkspaces& busy_workspaces = {});
Result<model::OvernightPlan> build_overnight_plan_read_only(double sleep_hours,
                                                            const BusyWorkspaces& busy_workspaces = {});

}  // namespace keldane::recommendation
