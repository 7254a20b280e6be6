#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "connectors/connectors.hpp"
#include "model/approved.hpp"
#include "model/night_run.hpp"
#include "model/receipt.hpp"
#include "model/route.hpp"
#include "model/usage.hpp"
#include "platform/clock.hpp"
#include "platform/time_text.hpp"

// What the coordinator learns from, and does to, the world outside its plan file. The real
// services call the routes and the session sources; tests hand in their own.
namespace keldane::night_coordinator::worker {

struct TickServices {
  // Every run of a contract key in its route's own store, oldest first; none while the route has
  // none yet. A draft approved again on a later night shares its key, so the item picks its own.
  std::function<Result<std::vector<model::NightRunRecord>>(
      model::Provider surface, std::string_view idempotency_key, const std::optional<std::string>& native_session_id)>
      load_run_records;
  // Starts one approved run on a Codex, Claude or Hermes route. Called at most once per item.
  std::function<Result<model::DispatchReceipt>(model::ApprovedDispatch approved, const model::ExecutionRoute& route)>
      start_run;
  // Whether a failed start only found its state not known yet: nothing was started, and the item
  // waits for a later tick. Unset: every failure is final.
  std::function<bool(std::string_view error)> start_not_known;
  // For a start whose run is not on record: why nothing the start launched can be at work any more
  // (its worker, and the processes it recorded, known by pid and start time), or nothing while
  // something of it may be. Unset: such an item waits out the record's grace, then stays uncertain.
  std::function<std::optional<std::string>(const model::ApprovedDispatch& approved, std::int64_t worker_pid)>
      lost_start_ended;
  std::function<model::ExecutionRouteInventory(std::span<const model::ResourceBudget> budgets, platform::WallTime now)>
      load_routes;
  std::function<model::ResourceBudget(model::Provider provider)> load_budget;
  // The workspace keys of the outside sessions that are live now.
  std::function<std::vector<std::string>()> live_session_keys;
  std::function<std::optional<std::string>(std::string_view path)> workspace_key;
  const platform::Clock* clock = &platform::system_clock();

  platform::WallTime now() const;
};

// This machine's answer to `lost_start_ended`: the Codex and Claude routes launch a worker.
std::optional<std::string> launched_run_ended(const model::ApprovedDispatch& approved, std::int64_t worker_pid);

// The services of this machine: the real routes, usage readers and session sources. The live
// sessions are read through `source_context`, asked afresh at every check: the app leaves out its
// chat's own threads there, as in the window's snapshot.
TickServices real_services(std::function<connectors::SourceContext()> source_context);

}  // namespace keldane::night_coordinator::worker
