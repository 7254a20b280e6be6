#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "model/usage.hpp"

// The last successful reading of each provider, kept in usage-cache.json so that a failed live
// reading can be answered with it, marked as stale.
namespace keldane::usage::cache {

inline constexpr const char* kStaleSuffix = " · 마지막 성공값";

// usage-cache.json in the application's data folder.
std::optional<std::filesystem::path> path();

// A fresh record is a success when it is ready and has at least one window.
bool is_success(const model::ResourceBudget& budget);

// The records stored at `file`; empty when there is no file or it does not read completely.
std::vector<model::ResourceBudget> read_stored(const std::optional<std::filesystem::path>& file);

// Each fresh record, or its stand-by from the file when it failed; the successes are stored.
// Same length and order as `fresh`. Never fails; a failed save changes nothing in the answer.
std::vector<model::ResourceBudget> merge_with_cache(const std::vector<model::ResourceBudget>& fresh,
                                                    const std::optional<std::filesystem::path>& file);

// The answer for one fresh record. A success replaces its provider's entry in `to_save` (or is
// appended); a failure is answered from the first entry of its provider in `stored`.
model::ResourceBudget fallback_to_last_success(const model::ResourceBudget& fresh,
                                               const std::vector<model::ResourceBudget>& stored,
                                               std::vector<model::ResourceBudget>& to_save);

// Pretty JSON, mode 0600, through a uniquely named temporary file and a rename, so that another
// process never sees a half-written file. Texts longer than 256 characters are cut with "…"; a
// file the reader would refuse is not written.
Status save(const std::vector<model::ResourceBudget>& budgets, const std::optional<std::filesystem::path>& file);

}  // namespace keldane::usage::cache
