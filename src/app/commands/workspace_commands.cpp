// Workspace, planning, history and morning commands; they run on the task runtime.
#include "app/commands/answer.hpp"
#include "app/commands/approval_time.hpp"
#include "app/commands/commands.hpp"
#include "app/own_chat_sessions.hpp"
#include "base/parallel.hpp"
#include "dispatch/history.hpp"
#include "dispatch/route_frame.hpp"
#include "model/provider.hpp"
#include "night_coordinator/history.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "recommendation/plan.hpp"
#include "recommendation/schedule.hpp"
#include "sources/snapshot.hpp"
#include "sources/snapshot_json.hpp"
#include "sources/workspace_overview.hpp"
#include "usage/budgets.hpp"

namespace keldane::app::commands {

namespace {

// A live night is always among the most recently written plans: its coordinator rewrites it.
constexpr std::size_t kLiveNightPlans = 10;

// The workspaces of the pending, starting and running items of approved nights whose deadline has
// not passed. Best effort: a ledger that cannot be listed holds no live night.
recommendation::BusyWorkspaces workspaces_held_by_live_nights(platform::WallTime now) {
  recommendation::BusyWorkspaces busy;
  const auto listing = night_coordinator::ledger::load_recent(kLiveNightPlans);
  if (!listing) return busy;
  for (const auto& plan : listing->plans) {
    if (now >= plan.deadline_at) continue;
    for (const auto* item : night_coordinator::open_items(plan)) {
      busy.insert(recommendation::working_tree_key(item->approved.dispatch.draft.workspace));
    }
  }
  return busy;
}

}  // namespace

Result<std::string> load_snapshot(const CommandArgs&, AppState& state) {
  auto snapshot = KELDANE_TRY(gather_snapshot(sources_context(state.store), default_readers()));
  std::string answer = snapshot_to_compact(snapshot);
  dispose_in_background(std::move(snapshot));
  return answer;
}

// The plan is built without the approval lock; only its registration holds it. A plan that cannot be
// registered is not answered either, so the window never shows a plan it cannot approve. Work that
// an approved night still holds is left out, so it never gets a second approval.
Result<std::string> generate_overnight_plan(const CommandArgs& args, AppState& state) {
  const double sleep_hours = KELDANE_TRY(args.number("sleepHours"));
  const auto busy = workspaces_held_by_live_nights(approval_now());
  const model::OvernightPlan plan = KELDANE_TRY(
      recommendation::build_overnight_plan_read_only(sleep_hours, plan_sources(state.store), busy));
  KELDANE_TRY(state.approvals.with([&](approval::ApprovalRegistry& registry) -> Result<bool> {
    registry.replace_plan(plan, approval_now());
    return true;
  }));
  return json::to_compact(plan);
}

// Warms the usage readings (and their cache file) so the overnight plan finds them fresh.
Result<std::string> prewarm_overnight_evidence(const CommandArgs&, AppState&) {
  usage::load_budgets();
  return answer_null();
}

Result<std::string> load_workspace_overview(const CommandArgs&, AppState& state) {
  auto overview = build_workspace_overview(sources_context(state.store), default_readers());
  std::string answer = overview_to_compact(overview);
  dispose_in_background(std::move(overview));
  return answer;
}

Result<std::string> load_night_run_history(const CommandArgs&, AppState&) {
  return json::to_compact(dispatch::load_night_run_history());
}

Result<std::string> load_night_plan_history(const CommandArgs&, AppState&) {
  return json::to_compact(night_coordinator::load_history(approval_now()));
}

Result<std::string> load_morning_brief(const CommandArgs&, AppState&) {
  return answer(night_coordinator::morning::load(night_coordinator::morning::provider_records(), approval_now()));
}

Result<std::string> mark_morning_item_reviewed(const CommandArgs& args, AppState&) {
  const std::string plan_id = KELDANE_TRY(args.string("planId"));
  const std::string draft_id = KELDANE_TRY(args.string("draftId"));
  const std::string fingerprint = KELDANE_TRY(args.string("evidenceFingerprint"));
  return answer(night_coordinator::morning::mark_reviewed(night_coordinator::morning::provider_records(), plan_id,
                                                          draft_id, fingerprint, approval_now()));
}

Result<std::string> reopen_morning_item(const CommandArgs& args, AppState&) {
  const std::string plan_id = KELDANE_TRY(args.string("planId"));
  const std::string draft_id = KELDANE_TRY(args.string("draftId"));
  return answer(night_coordinator::morning::reopen(night_coordinator::morning::provider_records(), plan_id, draft_id,
                                                   approval_now()));
}

Result<std::string> load_night_run_detail(const CommandArgs& args, AppState&) {
  const std::string task_id = KELDANE_TRY(args.string("taskId"));
  const auto surface = KELDANE_TRY(args.read<model::Provider>("surface"));
  const auto thread_id = KELDANE_TRY(args.optional_string("threadId"));
  return answer(dispatch::load_night_run_detail_by_surface(surface, task_id, thread_id));
}

}  // namespace keldane::app::commands
