#pragma once

// The night runs of the three routes as one history, newest first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/night_run.hpp"
#include "platform/clock.hpp"
#include "route_facts/route_runs.hpp"

namespace keldane::dispatch {

// Never fails: a route that cannot be read is a warning.
model::NightRunHistory load_night_run_history();

// The routes' rows in the order given (Hermes, Codex, Claude), sorted newest first by the first
// present of completed, started and created time; the 20 newest are kept.
model::NightRunHistory merge_night_run_history(std::vector<RouteRuns> routes, const platform::Clock& clock);

// A night run (a single start or an item of a night) as the overnight plan weighs it again.
struct GoalRun {
  model::Provider surface = model::Provider::hermes;
  // The goal as the run keeps it: the line under the night prompt's goal heading (Claude receipt,
  // Codex turn) or the Hermes task's title.
  std::string goal;
  // The session it continued, as the snapshot names it ("claude:<id>", "codex:<id>"); a Hermes
  // task starts a session of its own and continues none.
  std::optional<std::string> source_session;
  std::string workspace;
  std::optional<std::string> started_at;
  // Ended completed with the worker's handoff. A blocked, failed, timed-out, stale or unfinished
  // run, or one whose worker left no result, is not done.
  bool completed = false;
  // The record says that nothing of the run goes on, whatever its outcome: a final receipt or turn,
  // a Hermes task done or archived. A run at work, stale, or waiting on the board for a person has
  // not ended.
  bool ended = false;
  // When it ended, as its record says; none when the record holds no time.
  std::optional<std::string> ended_at;
  // The session the run itself wrote to, as the snapshot names it: the Claude fork, the Hermes
  // task's session, or the Codex thread it continued in place.
  std::optional<std::string> own_session;
  // The run's task as its route names it (the Codex turn, the Claude contract key, the Hermes task).
  std::string task_id;
  // The contract key it ran under, as its record keeps it.
  std::string idempotency_key;
  // Tool calls the run's own permission rules refused, where the route tells them.
  std::uint64_t refused = 0;
  // Some of its lines could not be read, so it may have been refused more than `refused` says.
  bool refusals_uncounted = false;
  // The refusals aside, the run's work stands: the user reviewed its item. Only the morning's
  // reviews tell this; a run read from the routes alone is not settled.
  bool refusals_settled = false;

  bool operator==(const GoalRun&) const = default;
};

// A goal as the run records keep it: white space collapsed, cut to the 240 code points a record
// keeps, so a record's goal and a draft's goal compare as far as both reach.
std::string goal_key(std::string_view goal);

// The run of a history row; `source_session` is what the row alone cannot tell for a Claude fork,
// and `own_session` the session it wrote to.
GoalRun goal_run(const model::NightRunRecord& row, std::optional<std::string> source_session,
                 std::optional<std::string> own_session = std::nullopt);

// The newest runs of the three routes, read only. Never fails: a route that cannot be read adds
// none.
std::vector<GoalRun> load_goal_runs();

}  // namespace keldane::dispatch
