#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "approval/registry.hpp"
#include "base/result.hpp"
#include "connectors/connectors.hpp"
#include "model/receipt.hpp"
#include "night_coordinator/ledger/plan.hpp"
#include "night_coordinator/worker/worker_protocol.hpp"

// An approved night runs in its own process: the window freezes the plan, starts the coordinator
// and waits a bounded time for it to say it has taken the plan.
namespace keldane::night_coordinator {

struct LaunchOptions {
  std::optional<std::filesystem::path> executable;  // absent: this running executable
  std::chrono::seconds reply_wait{30};
};

// The plan frozen from a consumed whole-night approval, in state "accepted".
CoordinatorPlan plan_from(approval::ApprovedPortfolio portfolio, platform::WallTime now);

// Claims the plan's file and starts its coordinator. A launch that fails leaves the plan
// "needs_attention", so it can never start later on its own.
Result<model::PortfolioDispatchResult> execute(approval::ApprovedPortfolio portfolio, std::string approval_id,
                                               const LaunchOptions& options = {});

// Starts a coordinator for a claimed plan. Never starts it twice and never stops it: a reply that
// is late leaves it running, reporting through the plan ledger.
Result<model::PortfolioDispatchResult> launch_worker(std::string_view plan_id, std::string_view approval_id,
                                                     CoordinatorWorkerMode mode, const LaunchOptions& options = {});

// What the launcher makes of the coordinator's first line.
Result<model::PortfolioDispatchResult> read_started_reply(std::string_view line, std::string_view approval_id);

// The worker mode's entry: reads the request from standard input and runs the night; every
// refusal goes out as one error reply line. Its busy check reads the sources through
// `source_context`.
void run_worker_from_stdin(std::function<connectors::SourceContext()> source_context);

}  // namespace keldane::night_coordinator
