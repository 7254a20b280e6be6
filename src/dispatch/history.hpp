#pragma once

// The night runs of the three routes as one history, newest first.

#include <string>
#include <vector>

#include "model/night_run.hpp"
#include "platform/clock.hpp"
#include "route_facts/route_runs.hpp"

namespace keldane::dispatch {

// Never fails: a route that cannot be read is a warning.
model::NightRunHistory load_night_run_history();

// The routes' rows in the order given (Hermes, Codex, Claude), sorted newest first by the first
// present of completed, started and created time; the 20 newest are kept.
model::NightRunHistory merge_night_run_history(std::vector<RouteRuns> routes, const platform::Clock& clock);

}  // namespace keldane::dispatch
