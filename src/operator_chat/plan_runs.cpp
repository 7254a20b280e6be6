#include "operator_chat/plan_runs.hpp"

#include <algorithm>

namespace keldane::chat {

const model::DispatchPreflight* run_preflight(const model::OvernightPlan& plan, std::uint64_t rank) {
  const auto draft = std::ranges::find(plan.run_drafts, rank, &model::NightRunDraft::candidate_rank);
  if (draft == plan.run_drafts.end()) return nullptr;
  const auto preflight = std::ranges::find(plan.dispatch_preflights, draft->id, &model::DispatchPreflight::draft_id);
  return preflight == plan.dispatch_preflights.end() ? nullptr : &*preflight;
}

bool run_blocked(const model::OvernightPlan& plan, const model::OvernightCandidate& candidate) {
  const auto* preflight = run_preflight(plan, candidate.rank);
  return preflight != nullptr && preflight->state == model::DispatchPreflightState::blocked;
}

std::vector<std::string> blocked_because(const model::OvernightPlan& plan, const model::OvernightCandidate& candidate) {
  std::vector<std::string> reasons;
  if (!run_blocked(plan, candidate)) return reasons;
  for (const auto& check : run_preflight(plan, candidate.rank)->checks) {
    if (check.level == model::PreflightLevel::block) reasons.push_back(check.label + ": " + check.message);
  }
  return reasons;
}

const model::OvernightCandidate* best_runnable(const model::OvernightPlan& plan) {
  const auto runnable = std::ranges::find_if(
      plan.candidates, [&](const model::OvernightCandidate& candidate) { return !run_blocked(plan, candidate); });
  return runnable == plan.candidates.end() ? nullptr : &*runnable;
}

}  // namespace keldane::chat
