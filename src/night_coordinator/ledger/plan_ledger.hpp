#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "night_coordinator/ledger/plan.hpp"
#include "night_coordinator/ledger/plan_id.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

// The coordinator plan files and their leases in <data>/keldane/night-plans. Every write and
// every read goes through the same validation; a plan that fails it is never written or returned.
// Each call finds the folder afresh.
namespace keldane::night_coordinator::ledger {

inline constexpr std::size_t kMaxPlanBytes = 4 * 1024 * 1024;
// The longest night a plan may hold, from its approval to its deadline.
inline constexpr std::chrono::hours kLongestNight{16};

std::filesystem::path root();

Status validate(const CoordinatorPlan& plan);
// The checks `validate` makes of one item's workspace snapshots.
Status validate_snapshots(const CoordinatorItem& item);

// The file's bytes: pretty JSON of at most 4 MiB.
Result<std::string> encode(const CoordinatorPlan& plan);

// Writes succeed once the plan stands under its name: a folder that could not be synced after
// that is the result's warning, not a failure, so a caller that recorded a run as starting goes on
// to start it. The forms without a folder drop the warning; the coordinator keeps no log.

// Creates the plan's file; refused when any entry of that name exists.
Result<platform::Written> claim_at(const std::filesystem::path& folder, const CoordinatorPlan& plan);
Status claim(const CoordinatorPlan& plan);

// Replaces the plan's existing file whole. Takes no lock: callers writing while a coordinator may
// run must hold the lease.
Result<platform::Written> update_at(const std::filesystem::path& folder, const CoordinatorPlan& plan);
Status update(const CoordinatorPlan& plan);

// The plan; nothing when no file has its name.
Result<std::optional<CoordinatorPlan>> load_at(const std::filesystem::path& folder, std::string_view plan_id);
// A missing plan is an error here.
Result<CoordinatorPlan> load(std::string_view plan_id);

// A listing only reads, so an item whose workspace snapshots are damaged is read without them, its
// `evidence_damage` saying why, and the rest of its night stays; `load` refuses such a plan.
struct PlanListing {
  std::vector<CoordinatorPlan> plans;  // most recently approved first
  std::vector<std::string> warnings;   // one per plan file that could not be read
};

// Up to `count` plans, the most recently approved first (equal approvals: the newer file first).
// The night the user approved last is the one looked for, while an older night's coordinator may
// still be rewriting its file. Files are read newest first, only until no older file can hold a
// later approval. Only a folder that cannot be listed is an error: a file that cannot be read
// becomes a warning and the next file is read in its place, so one damaged file never hides the
// nights around it.
Result<PlanListing> load_recent_at(const std::filesystem::path& folder, std::size_t count);
Result<PlanListing> load_recent(std::size_t count);

// Every plan approved at or after `since`, the most recently approved first, read the same way:
// files newest first, only until no older file can hold such an approval. With `since` a longest
// night before now, every night whose deadline has not passed is among them.
Result<PlanListing> load_approved_since_at(const std::filesystem::path& folder, platform::WallTime since);
Result<PlanListing> load_approved_since(platform::WallTime since);

// A lease or, when another process holds it, nothing. Retries briefly before giving up, since a
// history poll's probe holds the lock for an instant.
Result<std::optional<platform::FileLease>> acquire_lease_at(const std::filesystem::path& folder,
                                                            std::string_view plan_id);
// Held elsewhere is an error here. The coordinator keeps the lease for its whole life.
Result<platform::FileLease> acquire_lease(std::string_view plan_id);

// Whether no process holds the plan's lease. Creates nothing, and probes with a shared lock so
// two probes never see each other as a coordinator.
Result<bool> lease_available_at(const std::filesystem::path& folder, std::string_view plan_id);
Result<bool> lease_available(std::string_view plan_id);

}  // namespace keldane::night_coordinator::ledger
