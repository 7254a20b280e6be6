#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "model/receipt.hpp"
#include "night_coordinator/ledger/plan.hpp"
#include "night_coordinator/worker/services.hpp"

// One pass over an approved night: settle what was started from the routes' own records, stop
// lanes behind an uncertain item, skip what no longer fits, and start each lane's next due item.
// The plan is written after every change, so a crash at any point leaves a plan that says what
// was done; nothing is ever started twice.
namespace keldane::night_coordinator::worker {

// The outcome of every start attempted in this tick.
Result<std::vector<model::PortfolioDispatchOutcome>> tick(CoordinatorPlan& plan, platform::WallTime now,
                                                          const TickServices& services);

// Only the first step of a tick: the started items settled from their routes' records, the lanes
// behind an uncertain item halted, the plan written. Starts nothing.
Status settle_started(CoordinatorPlan& plan, platform::WallTime now, const TickServices& services);

// The lane's next item that may start at `now`: the first pending one, once its start time has
// come, while nothing before it is open or uncertain.
std::optional<std::size_t> next_startable_item(const CoordinatorPlan& plan, std::size_t lane_index,
                                               platform::WallTime now);

// Every pending item of a lane that holds an uncertain item becomes skipped_uncertain.
void halt_uncertain_lanes(std::vector<CoordinatorLane>& lanes, platform::WallTime now);

}  // namespace keldane::night_coordinator::worker
