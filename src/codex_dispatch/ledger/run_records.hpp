#pragma once

// What became of the Codex night runs, read from Codex's own thread index and rollouts: the
// history rows, one run's record and one run's detail with its verdict. Read-only; the only state
// kept is an in-memory cache of scanned rollouts, so a history refresh re-reads only what changed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codex_dispatch/ledger/rollout_evidence.hpp"
#include "codex_dispatch/ledger/thread_index.hpp"
#include "model/night_run.hpp"

namespace keldane::codex_dispatch::ledger {

struct NightRunRecords {
  std::vector<model::NightRunRecord> runs;
  std::vector<std::string> warnings;
};

// Newest first, at most 20, from the threads changed in the last 30 days. Never fails.
NightRunRecords load_history();
// `codex`: the Codex home; `now_seconds`: the current Unix time.
NightRunRecords load_history_in(const std::filesystem::path& codex, std::int64_t now_seconds);

Result<std::optional<model::NightRunRecord>> load_record(std::string_view thread_id, std::string_view key);
// Every night turn of `key` in the thread, in the rollout's order: a key sent again on a later
// night (a re-approved draft keeps its key) is one turn more. None when the thread is unknown.
Result<std::vector<model::NightRunRecord>> load_records(std::string_view thread_id, std::string_view key);

Result<model::NightRunDetail> load_detail(std::string_view task_id, std::string_view thread_id);

model::NightRunRecord history_record(const ThreadRunSource& thread, const RunMarker& marker);

// The turn id when known, else the client id.
std::string task_id_of(const RunMarker& marker);

}  // namespace keldane::codex_dispatch::ledger
