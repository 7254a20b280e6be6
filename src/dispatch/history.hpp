#pragma once

// The night runs of the three routes as one history, newest first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

#include "model/night_run.hpp"
#include "platform/clock.hpp"
#include "route_facts/route_runs.hpp"

namespace keldane::dispatch {

// Never fails: a route that cannot be read is a warning.
model::NightRunHistory load_night_run_history();

// Every run that the route of `surface` keeps of one contract key, oldest first. A Claude receipt
// and a Hermes task are one per key; a Codex thread (`thread_id`) holds one turn for each time the
// key was sent, so a draft approved again on a later night has more than one.
Result<std::vector<model::NightRunRecord>> load_night_runs(model::Provider surface, std::string_view idempotency_key,
                                                           const std::optional<std::string>& thread_id);

// The routes' rows in the order given (Hermes, Codex, Claude), sorted newest first by the first
// present of completed, started and created time; the 20 newest are kept.
model::NightRunHistory merge_night_run_history(std::vector<RouteRuns> routes, const platform::Clock& clock);

}  // namespace keldane::dispatch
