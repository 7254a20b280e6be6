#pragma once

#include <vector>

#include "dispatch/history.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "platform/time_text.hpp"

namespace keldane::night_coordinator::morning {

// Whether a completed run's own rules refused it something, or might have (a line of it could not
// be read): such a run has not done its work until the user has looked.
bool refused_anything(const dispatch::GoalRun& run);

// Marks which completed runs that were refused something still stand as done work: those whose
// item the user reviewed, on any night, while the review holds (an item of this morning whose
// evidence changed since is not reviewed). Nothing the run left in its workspace settles it,
// changed or not: the refused call may have been the part of the work that mattered. The morning
// is read only when some run was refused something.
void settle_refusals(std::vector<dispatch::GoalRun>& runs, const RunRecords& records, platform::WallTime now);

}  // namespace keldane::night_coordinator::morning
