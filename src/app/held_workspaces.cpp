#include "app/held_workspaces.hpp"

#include "night_coordinator/ledger/plan_ledger.hpp"
#include "recommendation/schedule.hpp"

namespace keldane::app {

bool holds_workspace(night_coordinator::CoordinatorItemState state) {
  using State = night_coordinator::CoordinatorItemState;
  return state == State::pending || state == State::starting || state == State::running ||
         state == State::uncertain;
}

recommendation::BusyWorkspaces workspaces_held_by_live_nights(platform::WallTime now) {
  namespace ledger = night_coordinator::ledger;
  recommendation::BusyWorkspaces busy;
  // A night whose deadline has not passed was approved less than the longest night ago, however
  // many nights were approved after it.
  const auto listing = ledger::load_approved_since(now - ledger::kLongestNight);
  if (!listing) return busy;
  for (const auto& plan : listing->plans) {
    if (now >= plan.deadline_at) continue;
    for (const auto& lane : plan.lanes) {
      for (const auto& item : lane.items) {
        if (holds_workspace(item.state)) {
          busy.insert(recommendation::working_tree_key(item.approved.dispatch.draft.workspace));
        }
      }
    }
  }
  return busy;
}

}  // namespace keldane::app
