#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/plan.hpp"
#include "model/schedule.hpp"

// Fits at most three candidates into the sleep window: work on one subscription pool runs one after
// another, work in one real Git working tree too, an exhausted pool waits for its reset, every run
// gets at least an hour, and nothing is scheduled to fill time. A candidate whose folder no longer
// exists takes no place and no time.
namespace keldane::recommendation {

inline constexpr std::size_t kMaxScheduledRuns = 3;
inline constexpr double kMinimumRunHours = 1.0;

struct FittedNight {
  // In rank order, each with its time budget in `estimated_hours`: at most three that hold a slot,
  // ranked with the numbers the held-back candidates leave free, and those held back.
  std::vector<model::OvernightCandidate> candidates;
  // The earlier exclusions and those of the fitting, sorted by project.
  std::vector<model::ExcludedProject> exclusions;
  model::NightSchedule schedule;
};

// The candidates' working-tree key: the real working copy of the folder, else "path:" and the
// trimmed folder text.
std::string working_tree_key(const std::string& cwd);
// The same from a workspace identity already looked up for `cwd`.
std::string working_tree_key(const std::string& cwd, const std::optional<std::string>& identity);

// `held_back`: candidates of an earlier fitting whose run's preflight is blocked. Each is listed
// again as it was (its rank, its time budget, so its draft and its check stay the same) but takes
// no slot and no time: the lanes go to the work that can run. A candidate of the same workspace
// among `candidates` is the same project and is not fitted again.
FittedNight fit_night(std::vector<model::OvernightCandidate> candidates,
                      std::vector<model::ExcludedProject> exclusions, double sleep_hours,
                      const std::vector<model::OvernightCandidate>& held_back = {});

// "Codex 구독", ...: the pool as the plan's texts name it.
std::string_view pool_label(model::CapacityPool pool);

}  // namespace keldane::recommendation
