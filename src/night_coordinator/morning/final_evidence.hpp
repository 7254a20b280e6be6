#pragma once

#include <vector>

#include "night_coordinator/ledger/plan.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "platform/time_text.hpp"

namespace keldane::night_coordinator::morning {

// A coordinator that died while a run was still open leaves that item without its final Git
// snapshot, and so never reviewable. When the route's record shows the run ended and no
// coordinator holds the plan, the snapshot is taken here, as the coordinator would have taken it,
// and written through the plan ledger under the plan's lease. `observations` follow the plan's
// lanes and items in order. `plan` becomes the plan written; it is left as it was when another
// process holds the lease or anything fails.
void settle_final_evidence(CoordinatorPlan& plan, const std::vector<Observation>& observations,
                           platform::WallTime now);

}  // namespace keldane::night_coordinator::morning
