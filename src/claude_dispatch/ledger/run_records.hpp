#pragma once

// What became of Claude night runs: each run's receipt joined with its fork's transcript. The
// receipt tells the worker's lifecycle; the key in the fork's transcript tells the fork really ran
// this contract. Only reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "claude_dispatch/ledger/receipt.hpp"
#include "model/night_run.hpp"
#include "platform/time_text.hpp"

namespace keldane::claude_dispatch::ledger {

inline constexpr std::size_t kHistoryRows = 20;

struct ClaudeRunHistory {
  std::vector<model::NightRunRecord> runs;  // newest first, at most 20
  std::vector<std::string> warnings;        // one per receipt that could not be read
};

model::NightRunRecord history_record(const ClaudeRunReceipt& receipt, const std::filesystem::path& projects,
                                     platform::WallTime now);

// The receipts of load_receipts_at, each read once more when its worker is seen gone, so that a
// final state written just before the worker ended is never missed.
Result<ReceiptListing> load_settled_receipts_at(const std::filesystem::path& folder);

ClaudeRunHistory load_history();
ClaudeRunHistory load_history_at(const std::filesystem::path& folder, const std::filesystem::path& projects,
                                 platform::WallTime now);

// Nothing when no receipt exists for the key.
Result<std::optional<model::NightRunRecord>> load_record(std::string_view task_id);
Result<std::optional<model::NightRunRecord>> load_record_at(const std::filesystem::path& folder,
                                                            const std::filesystem::path& projects,
                                                            std::string_view task_id, platform::WallTime now);

// A completed run whose fork's transcript does not show the key reads as in progress while the
// worker that wrote the receipt still runs, and as needing attention once it has ended.
Result<model::NightRunDetail> load_detail(std::string_view task_id);
Result<model::NightRunDetail> load_detail_at(const std::filesystem::path& folder, const std::filesystem::path& projects,
                                             std::string_view task_id, platform::WallTime now);

}  // namespace keldane::claude_dispatch::ledger
