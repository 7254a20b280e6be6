#include "night_coordinator/morning/final_evidence.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/workspace_evidence/bounded_capture.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"

namespace keldane::night_coordinator::morning {
namespace {

// The record statuses the coordinator settles as ended; any other is left to the coordinator.
bool run_ended(const Observation& observation) {
  return observation.record && (observation.record->status == "done" || observation.record->status == "blocked");
}

bool lacks_final(const CoordinatorItem& item) {
  return is_open(item.state) && item.workspace_baseline && !item.workspace_final;
}

struct Taken {
  std::size_t lane;
  std::size_t index;
  workspace_evidence::WorkspaceSnapshot snapshot;
};

}  // namespace

void settle_final_evidence(CoordinatorPlan& plan, const std::vector<Observation>& observations,
                           platform::WallTime now) {
  std::vector<Taken> taken;
  std::size_t n = 0;
  for (std::size_t lane = 0; lane < plan.lanes.size(); ++lane) {
    for (std::size_t index = 0; index < plan.lanes[lane].items.size(); ++index, ++n) {
      const auto& item = plan.lanes[lane].items[index];
      if (n >= observations.size() || !run_ended(observations[n]) || !lacks_final(item)) continue;
      taken.push_back({lane, index, {}});
    }
  }
  if (taken.empty()) return;
  // A live coordinator takes the snapshot itself; Git is not run for nothing while it does.
  if (const auto free = ledger::lease_available(plan.idempotency_key); !free || !*free) return;
  for (auto& each : taken) {
    const auto& item = plan.lanes[each.lane].items[each.index];
    each.snapshot = workspace_evidence::bounded_capture_after(item.approved.dispatch.draft.workspace,
                                                              *item.workspace_baseline, now);
  }

  // Held only for the rewrite, so a resumed coordinator is kept out for an instant at most.
  auto lease = ledger::acquire_lease_at(ledger::root(), plan.idempotency_key);
  if (!lease || !*lease) return;
  auto current = ledger::load(plan.idempotency_key);
  if (!current) return;
  bool changed = false;
  for (auto& each : taken) {
    if (each.lane >= current->lanes.size() || each.index >= current->lanes[each.lane].items.size()) continue;
    auto& item = current->lanes[each.lane].items[each.index];
    const auto& seen = plan.lanes[each.lane].items[each.index];
    // Only the item as it was read: the plan may have moved on since.
    if (!lacks_final(item) || item.approved.dispatch.draft.id != seen.approved.dispatch.draft.id ||
        item.workspace_baseline != seen.workspace_baseline) {
      continue;
    }
    item.workspace_final = std::move(each.snapshot);
    changed = true;
  }
  if (!changed) return;
  current->updated_at = now;
  if (ledger::update(*current)) plan = std::move(*current);
}

}  // namespace keldane::night_coordinator::morning
