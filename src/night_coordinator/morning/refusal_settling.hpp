#pragma once

#include <vector>

#include "dispatch/history.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "platform/time_text.hpp"

namespace keldane::night_coordinator::morning {

// Marks which completed runs that the night's own rules refused something still stand as done
// work: those whose item the user reviewed, on any night, and those whose item on the morning shows
// the workspace changed. The morning is read only when some run was refused something.
void settle_refusals(std::vector<dispatch::GoalRun>& runs, const RunRecords& records, platform::WallTime now);

}  // namespace keldane::night_coordinator::morning
