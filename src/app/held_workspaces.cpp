#include "app/held_workspaces.hpp"

#include "dispatch/route_frame.hpp"
#include "night_coordinator/ledger/own_run.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/worker/services.hpp"
#include "recommendation/schedule.hpp"

namespace keldane::app {

bool holds_workspace(night_coordinator::CoordinatorItemState state) {
  using State = night_coordinator::CoordinatorItemState;
  return state == State::pending || state == State::starting || state == State::running ||
         state == State::uncertain;
}

namespace {

// The plan file says what the coordinator saw at its last tick. A run that has ended since (its
// record says done or failed, a Codex turn whose worker and app-server are gone among them) holds
// nothing any more, whatever the file still says; nor does a start that left no run on record and
// has nothing at work (a turn killed before Codex wrote it down).
bool run_has_ended(const night_coordinator::CoordinatorItem& item) {
  using State = night_coordinator::CoordinatorItemState;
  if (item.state != State::running && item.state != State::uncertain) return false;
  const auto& dispatch = item.approved.dispatch;
  // Asked before the records, as the coordinator asks: a worker that writes its run and ends in
  // between is then read.
  const bool launched_gone = item.receipt && item.receipt->worker_pid &&
                             night_coordinator::worker::launched_run_ended(dispatch, *item.receipt->worker_pid);
  auto runs = dispatch::load_night_runs(dispatch.preflight.surface, dispatch.preflight.idempotency_key,
                                        dispatch.draft.native_session_id);
  if (!runs) return false;
  // An uncertain start's run may have begun after the coordinator stopped waiting on it.
  const auto own = item.state == State::uncertain ? night_coordinator::own_late_run(std::move(*runs), item)
                                                  : night_coordinator::own_run(std::move(*runs), item);
  if (!own) return launched_gone;
  return own->status == "done" || own->status == "blocked";
}

}  // namespace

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
        if (holds_workspace(item.state) && !run_has_ended(item)) {
          busy.insert(recommendation::working_tree_key(item.approved.dispatch.draft.workspace));
        }
      }
    }
  }
  return busy;
}

}  // namespace keldane::app
