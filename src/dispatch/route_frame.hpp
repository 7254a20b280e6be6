#pragma once

// The three night routes (Hermes, Codex, Claude) joined into one surface for the overnight plan
// and the coordinator.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/night_run.hpp"
#include "model/preflight.hpp"
#include "model/route.hpp"
#include "model/run_draft.hpp"

namespace keldane::dispatch {

// One preflight per draft on a Hermes, Codex or Claude route, in the drafts' order. Never fails:
// a missing tool, a broken store or a hanging probe is a blocking check. The Codex app-server is
// probed at most once, and only when some draft needs it.
std::vector<model::DispatchPreflight> build_preflights(const std::vector<model::NightRunDraft>& drafts,
                                                       const model::ExecutionRouteInventory& inventory);

// Every run that the route of `surface` keeps of one contract key, oldest first. A Claude receipt
// and a Hermes task are one per key; a Codex thread (`thread_id`) holds one turn for each time the
// key was sent, so a draft approved again on a later night has more than one.
Result<std::vector<model::NightRunRecord>> load_night_runs(model::Provider surface, std::string_view idempotency_key,
                                                           const std::optional<std::string>& thread_id);

// The detail of one run by its surface: the Hermes task, the Claude receipt's key, or the Codex
// turn in its thread.
Result<model::NightRunDetail> load_night_run_detail_by_surface(model::Provider surface, std::string_view task_id,
                                                               const std::optional<std::string>& thread_id);

}  // namespace keldane::dispatch
