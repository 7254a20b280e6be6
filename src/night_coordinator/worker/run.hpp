#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "night_coordinator/worker/services.hpp"
#include "night_coordinator/worker/worker_protocol.hpp"

namespace keldane::night_coordinator::worker {

inline constexpr std::chrono::seconds kTickInterval{15};

struct RunHooks {
  std::function<void(std::chrono::seconds)> sleep;
  // Writes the started reply line and flushes it.
  std::function<void(const std::string& line)> reply;
};

// Drives one approved night to its end while holding the plan's lease. Errors come only before
// the started reply, or from the final write; a failed tick is recorded in the plan instead.
Status run(const CoordinatorWorkerRequest& request, const TickServices& services, const RunHooks& hooks);
// With the real services over `source_context`, sleeping for real and replying on standard output.
Status run(const CoordinatorWorkerRequest& request, std::function<connectors::SourceContext()> source_context);

}  // namespace keldane::night_coordinator::worker
