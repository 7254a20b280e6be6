#include "recommendation/plan.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>

#include "context_brief/context_brief.hpp"
#include "dispatch/route_frame.hpp"
#include "model/finite.hpp"
#include "planning/execution_routes.hpp"
#include "planning/night_contract.hpp"
#include "recommendation/schedule.hpp"
#include "recommendation/scoring.hpp"
#include "sources/snapshot.hpp"
#include "usage/budgets.hpp"

namespace keldane::recommendation {

namespace {

constexpr std::uint32_t kEvidenceWindowHours = 24;
constexpr std::string_view kMethodology =
    "먼저 정확한 실행 형태를 승인·시작할 수 있는 경로가 있는지 확인한 뒤 최근성·반복 활동·오늘의 사용자 목표·재개 "
    "가능한 컨텍스트·남은 사용량을 함께 평가했습니다. 대화 발췌가 없을 때만 세션 제목으로 보수적으로 추론하며, 실행 "
    "가능한 후보 안에서는 작은 할당량 차이보다 기존 프로젝트 맥락을 우선합니다.";

bool valid_sleep_hours(double hours) { return std::isfinite(hours) && hours >= 1.0 && hours <= 16.0; }

}  // namespace

model::OvernightPlan build_overnight_plan_inner(std::span<const model::Session> sessions,
                                                std::vector<model::ResourceBudget> budgets,
                                                std::span<const model::ProjectContextBrief> briefs,
                                                const model::ExecutionRouteInventory& inventory,
                                                platform::WallTime now, double sleep_hours,
                                                const host_readiness::HostProbes& host,
                                                const BusyWorkspaces& busy_workspaces) {
  ScoredProjects scored = score_projects(sessions, budgets, briefs, inventory, now, sleep_hours, busy_workspaces);
  FittedNight night = fit_night(std::move(scored.candidates), std::move(scored.exclusions), sleep_hours);

  model::OvernightPlan plan;
  plan.generated_at = platform::format_rfc3339(now);
  plan.evidence_window_hours = kEvidenceWindowHours;
  plan.sleep_hours = sleep_hours;
  plan.sessions_considered = scored.sessions_considered;
  plan.projects_considered = scored.projects_considered;
  plan.budgets = std::move(budgets);
  plan.route_inventory = inventory;
  for (const auto& candidate : night.candidates) plan.run_drafts.push_back(night_contract::build(candidate));
  plan.candidates = std::move(night.candidates);
  plan.schedule = std::move(night.schedule);
  plan.exclusions = std::move(night.exclusions);
  plan.host_readiness = host_readiness::inspect(plan.run_drafts, now, host);
  plan.read_only = true;
  plan.methodology = std::string(kMethodology);
  return plan;
}

PlanSources PlanSources::system(std::function<connectors::SourceContext()> source_context) {
  PlanSources sources;
  sources.load_budgets = [] { return usage::load_budgets(); };
  sources.build_snapshot = [source_context = std::move(source_context)] {
    return snapshot_or_unavailable(source_context(), default_readers(),
                                   std::chrono::floor<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  };
  sources.now = [] { return std::chrono::floor<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
  sources.build_context_index = [](const std::vector<model::Session>& sessions, platform::WallTime now) {
    return context_brief::build_context_index(sessions, now);
  };
  sources.load_routes = [](std::span<const model::ResourceBudget> budgets, platform::WallTime now) {
    return execution_routes::load(budgets, now);
  };
  sources.host = host_readiness::HostProbes::system();
  sources.build_preflights = dispatch::build_preflights;
  return sources;
}

Result<model::OvernightPlan> build_overnight_plan_read_only(double sleep_hours, const PlanSources& sources,
                                                            const BusyWorkspaces& busy_workspaces) {
  if (!valid_sleep_hours(sleep_hours)) return fail(std::string(kSleepHoursRefusal));

  // The usage readers run outside programs for many seconds; they overlap with the store reads.
  // The thread is joined on every way out, an unexpected end of the snapshot included.
  std::optional<std::vector<model::ResourceBudget>> budgets;
  std::jthread usage_thread;
  try {
    usage_thread = std::jthread([&budgets, &sources] {
      try {
        budgets = sources.load_budgets();
      } catch (...) {
        budgets.reset();
      }
    });
  } catch (const std::exception&) {
    return fail(std::string(kUsageThreadFailure));
  }
  const model::Snapshot snapshot = sources.build_snapshot();
  const platform::WallTime now = sources.now();
  const model::ContextIndex context = sources.build_context_index(snapshot.sessions, now);
  usage_thread.join();
  if (!budgets) return fail(std::string(kUsageThreadFailure));

  const model::ExecutionRouteInventory inventory = sources.load_routes(*budgets, now);
  model::OvernightPlan plan = build_overnight_plan_inner(snapshot.sessions, std::move(*budgets), context.projects,
                                                         inventory, now, sleep_hours, sources.host, busy_workspaces);
  plan.dispatch_preflights = sources.build_preflights(plan.run_drafts, inventory);
  KELDANE_TRY_STATUS(model::check_finite(plan));
  return plan;
}

Result<model::OvernightPlan> build_overnight_plan_read_only(double sleep_hours,
                                                            const BusyWorkspaces& busy_workspaces) {
  return build_overnight_plan_read_only(sleep_hours, PlanSources::system(), busy_workspaces);
}

}  // namespace keldane::recommendation
