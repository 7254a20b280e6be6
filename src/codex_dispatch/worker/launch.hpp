#pragma once

// The application's side of a Codex night run: the approved run is proved unchanged once more,
// this executable is launched as a detached Codex night worker, and its one reply line becomes
// the receipt. A lost reply is never retried: the thread's rollout says what happened, or the
// start is uncertain.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codex_dispatch/ledger/rollout_evidence.hpp"
#include "codex_dispatch/preflight.hpp"
#include "model/approved.hpp"
#include "model/receipt.hpp"
#include "model/route.hpp"
#include "platform/process.hpp"

namespace keldane::codex_dispatch::worker {

// The worker's handshake alone may take three 20-second answers, so the reply is awaited longer.
inline constexpr auto kReplyWait = std::chrono::seconds(65);
// A worker that ended without its reply: how long its app-server is given to end after it.
inline constexpr auto kSettleWait = std::chrono::seconds(10);

struct LaunchSettings {
  std::optional<std::filesystem::path> worker_program;  // this executable when absent
  platform::Duration reply_wait = kReplyWait;
  // Runs once the worker is launched, before the reply wait starts: a test holds the launch
  // here until its stand-in tool has reached the point the test is about.
  std::function<void()> before_reply_wait;
  platform::Duration settle_wait = kSettleWait;
};

// Blocks for up to the reply wait after the launch: never on the window's thread.
Result<model::DispatchReceipt> execute_approved(const model::ApprovedDispatch& approved,
                                               const model::ExecutionRoute& route,
                                               const LaunchSettings& settings = {});

// The same, against an environment asked just before (`start_environment`), so a caller can ask
// it while it reads the route.
Result<model::DispatchReceipt> execute_approved(const model::ApprovedDispatch& approved,
                                               const model::ExecutionRoute& route,
                                               const CodexDispatchEnvironment& environment,
                                               const LaunchSettings& settings = {});

model::DispatchReceipt codex_receipt(const model::ApprovedDispatch& approved, model::DispatchReceiptState state,
                                     std::string task_status, const std::string& thread_id, std::string_view turn_id,
                                     std::int64_t worker_pid, std::string message);

model::DispatchReceipt receipt_from_marker(const model::ApprovedDispatch& approved, const std::string& thread_id,
                                           const ledger::RunMarker& marker, std::int64_t worker_pid);

// A start left uncertain whose turn is not in the rollout, looked at again later: why nothing it
// launched can still start the turn (the worker and the app-server it recorded, known by pid and
// start time; a damaged record vouches for none), or nothing while something of it may.
std::optional<std::string> lost_start_ended(const model::ApprovedDispatch& approved, std::int64_t worker_pid);

// The draft's hours as whole seconds, halves away from zero; nothing below zero.
std::uint64_t runtime_seconds(double hours);

}  // namespace keldane::codex_dispatch::worker
