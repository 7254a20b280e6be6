#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/fields.hpp"
#include "model/provider.hpp"

namespace keldane::model {

// What the user should make of a run read back from a tool's records.
enum class NightRunVerdict { in_progress, ready_to_review, needs_attention, uncertain };

// One night run as a history row. Statuses, outcomes and run statuses are the tools' own words or
// the readers' fixed values; the value form of this record feeds the morning evidence fingerprint.
struct NightRunRecord {
  Provider surface = Provider::hermes;
  std::string task_id;
  std::string title;
  std::string project;
  std::optional<std::string> workspace;
  std::string status;
  std::optional<std::string> created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::int64_t> run_id;
  std::optional<std::string> run_status;
  std::optional<std::int64_t> worker_pid;
  std::optional<std::string> session_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> outcome;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::string idempotency_key;
  // Tool calls the run's own permission rules refused: how many, and the first few as the rules
  // name them. None where the route does not tell.
  std::optional<std::uint64_t> refused_count;
  std::vector<std::string> refused_calls;
  // Why the refusals could not all be counted (a line of the run too long to read): the count is
  // then only those found. None where every line was read.
  std::optional<std::string> refusals_uncounted;

  bool operator==(const NightRunRecord&) const = default;
};

// One attempt (one run of a task) in a detail.
struct NightRunAttempt {
  std::int64_t run_id = 0;
  std::optional<std::string> profile;
  std::string status;
  std::optional<std::string> outcome;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::int64_t> duration_seconds;
  std::optional<std::int64_t> worker_pid;
  std::optional<std::string> summary;
  std::optional<std::string> error;

  bool operator==(const NightRunAttempt&) const = default;
};

// One lifecycle event in a detail.
struct NightRunEvent {
  std::int64_t event_id = 0;
  std::optional<std::int64_t> run_id;
  std::string kind;
  std::optional<std::string> created_at;
  std::optional<std::string> note;

  bool operator==(const NightRunEvent&) const = default;
};

// The night runs of the three tools; a source that could not be read is a warning.
struct NightRunHistory {
  std::string generated_at;
  std::vector<NightRunRecord> runs;
  std::vector<std::string> warnings;
  bool read_only = true;
  std::string methodology;

  bool operator==(const NightRunHistory&) const = default;
};

// One run in detail, with its attempts and events.
struct NightRunDetail {
  std::string generated_at;
  Provider surface = Provider::hermes;
  std::string task_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::string title;
  std::string project;
  std::optional<std::string> workspace;
  std::string task_status;
  std::optional<std::string> body;
  std::optional<std::string> assignee;
  std::optional<std::int64_t> max_runtime_seconds;
  bool goal_mode = false;
  std::optional<std::int64_t> goal_max_turns;
  std::optional<std::int64_t> max_retries;
  std::string idempotency_key;
  bool provenance_verified = false;
  NightRunVerdict verdict = NightRunVerdict::uncertain;
  std::string verdict_reason;
  std::vector<NightRunAttempt> attempts;
  std::vector<NightRunEvent> events;
  std::vector<std::string> warnings;
  bool read_only = true;
  std::string methodology;

  bool operator==(const NightRunDetail&) const = default;
};

}  // namespace keldane::model

namespace keldane {

template <>
struct json::Tags<model::NightRunVerdict> {
  static constexpr std::array names = {"in_progress", "ready_to_review", "needs_attention", "uncertain"};
};

template <>
struct json::Fields<model::NightRunRecord> {
  using R = model::NightRunRecord;
  static constexpr std::string_view name = "NightRunRecord";
  static constexpr auto list = json::fields(
      json::field("surface", &R::surface), json::field("task_id", &R::task_id), json::field("title", &R::title),
      json::field("project", &R::project), json::field("workspace", &R::workspace), json::field("status", &R::status),
      json::field("created_at", &R::created_at), json::field("started_at", &R::started_at),
      json::field("completed_at", &R::completed_at), json::field("run_id", &R::run_id),
      json::field("run_status", &R::run_status), json::field("worker_pid", &R::worker_pid),
      json::field("session_id", &R::session_id), json::field("thread_id", &R::thread_id),
      json::field("turn_id", &R::turn_id), json::field("outcome", &R::outcome), json::field("summary", &R::summary),
      json::field("error", &R::error), json::field("idempotency_key", &R::idempotency_key),
      json::field("refused_count", &R::refused_count), json::field("refused_calls", &R::refused_calls),
      json::field("refusals_uncounted", &R::refusals_uncounted));
};

template <>
struct json::Fields<model::NightRunAttempt> {
  using R = model::NightRunAttempt;
  static constexpr std::string_view name = "NightRunAttempt";
  static constexpr auto list = json::fields(
      json::field("run_id", &R::run_id), json::field("profile", &R::profile), json::field("status", &R::status),
      json::field("outcome", &R::outcome), json::field("started_at", &R::started_at),
      json::field("ended_at", &R::ended_at), json::field("duration_seconds", &R::duration_seconds),
      json::field("worker_pid", &R::worker_pid), json::field("summary", &R::summary), json::field("error", &R::error));
};

template <>
struct json::Fields<model::NightRunEvent> {
  using R = model::NightRunEvent;
  static constexpr std::string_view name = "NightRunEvent";
  static constexpr auto list = json::fields(json::field("event_id", &R::event_id), json::field("run_id", &R::run_id),
                                            json::field("kind", &R::kind), json::field("created_at", &R::created_at),
                                            json::field("note", &R::note));
};

template <>
struct json::Fields<model::NightRunHistory> {
  using R = model::NightRunHistory;
  static constexpr std::string_view name = "NightRunHistory";
  static constexpr auto list =
      json::fields(json::field("generated_at", &R::generated_at), json::field("runs", &R::runs),
                   json::field("warnings", &R::warnings), json::field("read_only", &R::read_only),
                   json::field("methodology", &R::methodology));
};

template <>
struct json::Fields<model::NightRunDetail> {
  using R = model::NightRunDetail;
  static constexpr std::string_view name = "NightRunDetail";
  static constexpr auto list = json::fields(
      json::field("generated_at", &R::generated_at), json::field("surface", &R::surface),
      json::field("task_id", &R::task_id), json::field("thread_id", &R::thread_id), json::field("turn_id", &R::turn_id),
      json::field("title", &R::title), json::field("project", &R::project), json::field("workspace", &R::workspace),
      json::field("task_status", &R::task_status), json::field("body", &R::body), json::field("assignee", &R::assignee),
      json::field("max_runtime_seconds", &R::max_runtime_seconds), json::field("goal_mode", &R::goal_mode),
      json::field("goal_max_turns", &R::goal_max_turns), json::field("max_retries", &R::max_retries),
      json::field("idempotency_key", &R::idempotency_key), json::field("provenance_verified", &R::provenance_verified),
      json::field("verdict", &R::verdict), json::field("verdict_reason", &R::verdict_reason),
      json::field("attempts", &R::attempts), json::field("events", &R::events), json::field("warnings", &R::warnings),
      json::field("read_only", &R::read_only), json::field("methodology", &R::methodology));
};

}  // namespace keldane
