#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "model/night_plan.hpp"
#include "model/night_run.hpp"
#include "model/provider.hpp"
#include "night_coordinator/ledger/plan.hpp"
#include "platform/time_text.hpp"

// What the ledger tells of approved nights: the read-only history, a plan's recovery state, and
// the checks that decide whether an interrupted night may be resumed.
namespace keldane::night_coordinator {

// Every run a route keeps of one contract key, oldest first (dispatch::load_night_runs).
using RunRecordLoader = std::function<Result<std::vector<model::NightRunRecord>>(
    model::Provider surface, std::string_view idempotency_key, const std::optional<std::string>& native_session_id)>;

// The ten most recently approved plans, newest first. Never fails: a folder that cannot be listed, or a plan file
// that cannot be read, becomes a warning.
model::NightPlanHistory load_history(platform::WallTime now);

// With `load_runs`, a night that could be recovered but whose open items all stand ended
// (standing_state) reads "closed": a recovery would have nothing to start or watch.
model::NightPlanSummary plan_summary(const CoordinatorPlan& plan, platform::WallTime now,
                                     const RunRecordLoader* load_runs = nullptr);

// (approval + start offset, deadline - budget), the hours taken as whole milliseconds. Absent
// only for values far outside what the ledger lets through.
std::optional<std::pair<platform::WallTime, platform::WallTime>> approved_start_window(
    platform::WallTime approved_at, platform::WallTime deadline_at, double starts_after_hours,
    double time_budget_hours);

// "closed", "expired", "recoverable", "active" or "unknown".
std::string recovery_state(const CoordinatorPlan& plan, platform::WallTime now);

Status ensure_recoverable(const CoordinatorPlan& plan, platform::WallTime now);

// SHA-256 of the plan's compact JSON: any change of a field, `updated_at` included, changes it.
Result<std::string> plan_fingerprint(const CoordinatorPlan& plan);

// The pending, starting and running items, lanes in order.
std::vector<const CoordinatorItem*> open_items(const CoordinatorPlan& plan);

// Whether a recovery would start or watch an item: one pending, or one whose run has not ended.
bool acted_on(std::string_view standing);

// The state tag an open item stands in by its own run's record, as its coordinator will settle it:
// "completed" or "blocked" for a run that has ended while no coordinator watched (killed), else
// the plan's own state ("pending", "starting", "running").
std::string standing_state(const CoordinatorItem& item, const RunRecordLoader& load_runs);

}  // namespace keldane::night_coordinator
