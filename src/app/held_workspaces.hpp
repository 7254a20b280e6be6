#pragma once

#include "night_coordinator/ledger/plan.hpp"
#include "platform/time_text.hpp"
#include "recommendation/scoring.hpp"

// The workspaces an approved night still holds. Every plan the app builds, the window's and the
// chat's, leaves them out: offering their work again would approve it twice.
namespace keldane::app {

// Waiting, starting and running items hold their workspace, and so does an uncertain one: its run
// may still be going.
bool holds_workspace(night_coordinator::CoordinatorItemState state);

// The working-tree keys of the holding items of approved nights whose deadline has not passed; a
// running or uncertain item whose own run's record, read now, says it ended holds nothing.
// Best effort: a ledger that cannot be listed holds no live night.
recommendation::BusyWorkspaces workspaces_held_by_live_nights(platform::WallTime now);

}  // namespace keldane::app
