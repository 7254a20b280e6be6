#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/json/fields.hpp"

namespace keldane::model {

// Layout of a draft's prompt: a Hermes goal command with the contract lines, or a headed prompt
// with the contract sections.
enum class RunDraftFormat { hermes_goal, structured_prompt };

// Continue the named session or thread, or start a new one.
enum class RunMode { resume_existing, new_session };

// A night run may write inside its workspace only.
enum class PermissionProfile { workspace_write };

// The five parts of a night run's contract.
struct GoalContract {
  std::string outcome;
  std::string verification;
  std::string constraints;
  std::string boundaries;
  std::string stop_when;

  bool operator==(const GoalContract&) const = default;
};

// The exact run that an approval would start. Its compact bytes are hashed into contract
// fingerprints and idempotency keys, and its pretty form is stored in the plan ledger: a draft read
// back must write the same compact bytes again, so field order, keys and tags are fixed.
// Holds a float: producers check it with check_finite.
struct NightRunDraft {
  std::string id;
  std::uint64_t candidate_rank = 0;
  std::string project;
  std::string route_id;
  RunDraftFormat format = RunDraftFormat::structured_prompt;
  RunMode run_mode = RunMode::new_session;
  std::optional<std::string> native_session_id;
  std::string workspace;
  double time_budget_hours = 0.0;
  std::optional<std::uint32_t> continuation_turn_budget;
  std::string goal;
  GoalContract contract;
  std::string prompt;
  PermissionProfile permission_profile = PermissionProfile::workspace_write;
  bool external_side_effects_allowed = false;
  bool approval_required = true;
  bool dispatch_supported = false;

  bool operator==(const NightRunDraft&) const = default;
};

}  // namespace keldane::model

namespace keldane {

template <>
struct json::Tags<model::RunDraftFormat> {
  static constexpr std::array names = {"hermes_goal", "structured_prompt"};
};

template <>
struct json::Tags<model::RunMode> {
  static constexpr std::array names = {"resume_existing", "new_session"};
};

template <>
struct json::Tags<model::PermissionProfile> {
  static constexpr std::array names = {"workspace_write"};
};

template <>
struct json::Fields<model::GoalContract> {
  using R = model::GoalContract;
  static constexpr std::string_view name = "GoalContract";
  static constexpr auto list =
      json::fields(json::field("outcome", &R::outcome), json::field("verification", &R::verification),
                   json::field("constraints", &R::constraints), json::field("boundaries", &R::boundaries),
                   json::field("stop_when", &R::stop_when));
};

template <>
struct json::Fields<model::NightRunDraft> {
  using R = model::NightRunDraft;
  static constexpr std::string_view name = "NightRunDraft";
  static constexpr auto list = json::fields(
      json::field("id", &R::id), json::field("candidate_rank", &R::candidate_rank), json::field("project", &R::project),
      json::field("route_id", &R::route_id), json::field("format", &R::format), json::field("run_mode", &R::run_mode),
      json::field("native_session_id", &R::native_session_id), json::field("workspace", &R::workspace),
      json::field("time_budget_hours", &R::time_budget_hours),
      json::field("continuation_turn_budget", &R::continuation_turn_budget), json::field("goal", &R::goal),
      json::field("contract", &R::contract), json::field("prompt", &R::prompt),
      json::field("permission_profile", &R::permission_profile),
      json::field("external_side_effects_allowed", &R::external_side_effects_allowed),
      json::field("approval_required", &R::approval_required),
      json::field("dispatch_supported", &R::dispatch_supported));
};

}  // namespace keldane
