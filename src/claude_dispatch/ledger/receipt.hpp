#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/json/fields.hpp"
#include "platform/files.hpp"
#include "platform/time_text.hpp"

// The run receipt of a Claude night run: one small JSON file per accepted contract, claimed by
// the worker before Claude Code starts and rewritten at every change of state. Create-new on the
// claim is what makes a second start of the same contract impossible.
namespace keldane::claude_dispatch::ledger {

inline constexpr std::size_t kMaxReceiptBytes = 1024 * 1024;

struct ClaudeRunReceipt {
  std::uint32_t version = 1;
  std::string idempotency_key;
  std::string source_session_id;
  std::optional<std::string> fork_session_id;
  std::string workspace;
  std::string prompt;
  std::uint64_t max_runtime_seconds = 0;
  std::uint32_t max_turns = 0;
  std::string state;  // "accepted", "running", "completed", "failed" or "timed_out"
  std::string accepted_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::uint32_t worker_pid = 0;
  // The worker's start time in clock ticks since boot (/proc/<pid>/stat): with the pid, it names
  // the worker alone, never a later process that took its pid.
  std::optional<std::uint64_t> worker_started;
  std::optional<std::uint32_t> claude_pid;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> result;
  std::optional<std::string> error;

  bool operator==(const ClaudeRunReceipt&) const = default;

  // A new receipt in state "accepted", made now by this process.
  static ClaudeRunReceipt accepted(std::string idempotency_key, std::string source_session_id,
                                   std::string workspace, std::string prompt, std::uint64_t max_runtime_seconds,
                                   std::uint32_t max_turns);
};

// "kdl-claude-" and hexadecimal digits, 11 to 128 bytes: the only keys that become file names.
bool is_receipt_key(std::string_view key);

// <data>/keldane/night-runs/claude; created only when a receipt is claimed.
std::filesystem::path receipt_root();

Status validate_receipt(const ClaudeRunReceipt& receipt);
// The stored form: pretty JSON of at most 1 MiB.
Result<std::string> encode_receipt(const ClaudeRunReceipt& receipt);

// Writes succeed once the receipt stands under its name: a folder that could not be synced after
// that is the result's warning, not a failure, so the worker goes on with a run it has recorded.
// The forms without a folder drop the warning; the worker keeps no log.

// The first write of a receipt: refused when a file of its key exists already.
Result<platform::Written> claim_receipt_at(const std::filesystem::path& folder, const ClaudeRunReceipt& receipt);
Status claim_receipt(const ClaudeRunReceipt& receipt);
// Every later write: replaces the claimed file whole.
Result<platform::Written> update_receipt_at(const std::filesystem::path& folder, const ClaudeRunReceipt& receipt);
Status update_receipt(const ClaudeRunReceipt& receipt);

// The receipt of `key`; nothing when no file exists for it.
Result<std::optional<ClaudeRunReceipt>> read_receipt_at(const std::filesystem::path& folder, std::string_view key);

// Whether anything stands at `key`'s name in the receipt folder, a link included; false on every
// other failure.
bool receipt_exists(std::string_view key);
bool receipt_exists_at(const std::filesystem::path& folder, std::string_view key);

// An "accepted" or "running" receipt whose worker should long have written a final state.
bool receipt_is_stale(const ClaudeRunReceipt& receipt, platform::WallTime now);

// Whether the worker that wrote the receipt is still running: ended when its pid is not alive, a
// zombie, or another process's now. A receipt without the worker's start time (written before it
// was recorded) whose pid is alive is not known: that pid may have been taken since.
enum class WorkerState { running, ended, not_known };
WorkerState receipt_worker_state(const ClaudeRunReceipt& receipt);

// An "accepted" or "running" receipt whose worker has ended. The worker writes its final state
// before it ends, so a receipt read again after this says true has ended without a result.
bool receipt_worker_gone(const ClaudeRunReceipt& receipt);

struct ReceiptListing {
  std::vector<ClaudeRunReceipt> receipts;  // newest file first, at most 50
  std::vector<std::string> warnings;       // one per receipt file that could not be read
};

// The receipts of the 50 newest files. Only a folder that cannot be listed is an error; one bad
// file becomes a warning and the others are still read.
Result<ReceiptListing> load_receipts_at(const std::filesystem::path& folder);

}  // namespace keldane::claude_dispatch::ledger

namespace keldane {

template <>
struct json::Fields<claude_dispatch::ledger::ClaudeRunReceipt> {
  using R = claude_dispatch::ledger::ClaudeRunReceipt;
  static constexpr std::string_view name = "ClaudeRunReceipt";
  static constexpr auto list = json::fields(
      json::field("version", &R::version), json::field("idempotency_key", &R::idempotency_key),
      json::field("source_session_id", &R::source_session_id), json::field("fork_session_id", &R::fork_session_id),
      json::field("workspace", &R::workspace), json::field("prompt", &R::prompt),
      json::field("max_runtime_seconds", &R::max_runtime_seconds), json::field("max_turns", &R::max_turns),
      json::field("state", &R::state), json::field("accepted_at", &R::accepted_at),
      json::field("started_at", &R::started_at), json::field("completed_at", &R::completed_at),
      json::field("worker_pid", &R::worker_pid), json::field("worker_started", &R::worker_started),
      json::field("claude_pid", &R::claude_pid),
      json::field("exit_code", &R::exit_code), json::field("result", &R::result), json::field("error", &R::error));
};

}  // namespace keldane
