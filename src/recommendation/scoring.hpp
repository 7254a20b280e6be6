#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/history.hpp"
#include "model/board.hpp"
#include "model/plan.hpp"
#include "model/route.hpp"
#include "model/session.hpp"
#include "model/usage.hpp"
#include "platform/time_text.hpp"

// Which unfinished work of the last day could run tonight, on which subscription and route, and
// why the rest cannot. Reads only what it is given.
namespace keldane::recommendation {

inline constexpr std::int64_t kEvidenceWindowSeconds = 86'400;

// How much of a subscription is left for tonight (0 to 100) and how many hours until an
// exhausted window resets (quarter hours; 0 when there is nothing to wait for).
struct CapacityOpportunity {
  double opportunity = 0.0;
  double wait_hours = 0.0;
};

CapacityOpportunity capacity_opportunity(const model::ResourceBudget& budget, platform::WallTime now,
                                         double sleep_hours);

// The best route for a provider's work, whether the run would resume the session on it, and
// whether that form of run can be approved and started there.
struct RouteAssessment {
  const model::ExecutionRoute* route = nullptr;  // points into the inventory
  bool resumes = false;
  bool usable = false;
};

RouteAssessment assess_execution_route(model::Provider provider, bool resume,
                                       const model::ExecutionRouteInventory& inventory);

// Unranked candidates (estimated hours not yet fitted to the night) and the projects left out.
struct ScoredProjects {
  std::vector<model::OvernightCandidate> candidates;
  // Each candidate's score before the clamp to [0, 100] and the rounding, in candidate order: the
  // clamp hides how far apart two strong or two weak projects are.
  std::vector<double> unclamped_scores;
  std::vector<model::ExcludedProject> exclusions;
  std::uint64_t sessions_considered = 0;
  std::uint64_t projects_considered = 0;
};

// Working-tree keys (as working_tree_key gives them) of workspaces that an approved night still
// holds open work for: offering them again would approve the same work twice.
using BusyWorkspaces = std::set<std::string>;

// The night runs the routes recorded, of every state: a project whose latest run for the same goal
// and session completed is not proposed again until the user writes to that session after it, nor
// while that run has not ended.
using NightRuns = std::vector<dispatch::GoalRun>;

// Snapshot ids ("claude:<fork id>") of the sessions that this application's own night runs forked
// (app/night_forks.hpp): the project's work, but none of the user's sessions, so they neither
// count on a card nor stand for their project. The user's own agents' child sessions (a Codex
// spawned thread, a Hermes delegate) are the user's work and count.
using NightForks = std::set<std::string, std::less<>>;

// The sessions the night runs wrote apart from the user's: the forks, and each run's own session
// where it is not the one it continued (a Hermes task's). A Codex night turn goes into the user's
// own thread, which stays the user's.
NightForks night_run_sessions(const NightForks& night_forks, const NightRuns& night_runs);

ScoredProjects score_projects(std::span<const model::Session> sessions,
                              std::span<const model::ResourceBudget> budgets,
                              std::span<const model::ProjectContextBrief> briefs,
                              const model::ExecutionRouteInventory& inventory, platform::WallTime now,
                              double sleep_hours, const BusyWorkspaces& busy_workspaces = {},
                              const NightRuns& night_runs = {}, const NightForks& night_forks = {});

// What the latest night run of the candidate's work (the same goal, for the same source session,
// or the same workspace for a Hermes task) says of offering that work again.
struct EarlierRun {
  // Why it is not offered: that run has not ended (or may not have), or it completed and the user
  // has written nothing to that session since it began.
  std::optional<std::string> exclusion;
  // The card's evidence line and the contract's verification line for a run that follows an ended
  // one: a retry of a failed run, or a new request after a completed one. The line names the run
  // it follows, so the drafts, and with them the routes' idempotency keys, differ from that run's.
  std::optional<std::string> evidence;
  std::optional<std::string> follow_up;
};

EarlierRun earlier_run(const model::OvernightCandidate& candidate, std::span<const model::ProjectContextBrief> briefs,
                       const NightRuns& night_runs, platform::WallTime now);

// "Codex", "Claude", ...: the provider as the plan's texts name it.
std::string_view provider_label(model::Provider provider);

// The wait as the texts write it: "2시간 15분", "3시간", "45분".
std::string wait_text(double wait_hours);

}  // namespace keldane::recommendation
