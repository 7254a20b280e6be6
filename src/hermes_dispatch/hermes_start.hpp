#pragma once

// Starting an approved Hermes run: ensure the dedicated board, create the one goal task, read it
// back and check it against the approval, then ask Hermes for exactly one worker. The preflight is
// computed afresh before each step; no step is ever retried.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/approved.hpp"
#include "model/preflight.hpp"
#include "model/receipt.hpp"
#include "model/route.hpp"
#include "platform/clock.hpp"

namespace keldane::dispatch {

// One task as stored on the board right after its creation.
struct HermesTaskReceipt {
  std::string id;
  std::string status;
  std::optional<std::string> assignee;
  std::string workspace_kind;
  std::optional<std::string> workspace_path;
  std::optional<std::string> idempotency_key;
  std::optional<std::int64_t> max_runtime_seconds;
  bool goal_mode = false;
  std::optional<std::int64_t> goal_max_turns;
  std::optional<std::int64_t> current_run_id;
  // The current run's worker, else the task's own.
  std::optional<std::int64_t> worker_pid;
  std::optional<std::string> session_id;
};

Result<model::DispatchReceipt> execute_approved(const model::ApprovedDispatch& approved,
                                                const model::ExecutionRoute& route);
// The same under another home folder (where ~/.hermes is looked for) and clock.
Result<model::DispatchReceipt> execute_approved(const model::ApprovedDispatch& approved,
                                                const model::ExecutionRoute& route, const std::filesystem::path& home,
                                                const platform::Clock& clock);

// Runs one previewed command row directly, with empty input; its whole standard output. An output
// past the capture cap is an error, as a failed step is.
Result<std::string> run_command(const model::DispatchCommandPreview& row, std::chrono::seconds limit);

Result<HermesTaskReceipt> load_task_receipt(const std::filesystem::path& database, std::string_view task_id);

Status verify_created_task(const model::ApprovedDispatch& approved, const HermesTaskReceipt& task);

// The "task_id"s of the dispatch reply's "spawned" list; none for a reply that cannot be read.
std::vector<std::string> spawned_task_ids(std::string_view output);

struct ReceiptState {
  model::DispatchReceiptState state = model::DispatchReceiptState::uncertain;
  std::string message;
};

ReceiptState receipt_state(const HermesTaskReceipt& task);

model::DispatchReceipt receipt(const model::ApprovedDispatch& approved, const HermesTaskReceipt& task,
                               model::DispatchReceiptState state, std::string message, const platform::Clock& clock);

}  // namespace keldane::dispatch
