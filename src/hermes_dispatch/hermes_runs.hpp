#pragma once

// What became of the Hermes night runs, read back from the dedicated board only: history rows, one
// record by its idempotency key, and one task in detail with a verdict. Only tasks that this
// application created (creator "keldane", key prefix "kdl-night-") are ever shown.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/night_run.hpp"
#include "platform/clock.hpp"
#include "route_facts/route_runs.hpp"

namespace keldane::dispatch {

// The 20 newest rows; never fails: an unreadable board is one warning, a missing one nothing.
RouteRuns load_hermes_history(const std::filesystem::path& database);
RouteRuns load_hermes_history();

// No record when the board does not exist or holds no task of that key.
Result<std::optional<model::NightRunRecord>> load_hermes_record(const std::filesystem::path& database,
                                                                 std::string_view idempotency_key);
Result<std::optional<model::NightRunRecord>> load_hermes_record(std::string_view idempotency_key);

Result<model::NightRunDetail> load_night_run_detail(const std::filesystem::path& database, std::string_view task_id,
                                                    const platform::Clock& clock);
Result<model::NightRunDetail> load_night_run_detail(std::string_view task_id);

struct Verdict {
  model::NightRunVerdict verdict = model::NightRunVerdict::uncertain;
  std::string reason;
};

Verdict night_run_verdict(std::string_view task_status, const std::optional<model::NightRunAttempt>& newest);

// "key: value" for each known payload key in a fixed order, joined by " · ", at most 400
// characters; nothing for a payload that is not a JSON object.
std::optional<std::string> event_note(const std::optional<std::string>& payload);

// Whitespace runs become one space; empty becomes absent; at most 1,200 characters.
std::optional<std::string> bounded_receipt_text(const std::optional<std::string>& text);
// Trimmed, inner line breaks kept; empty becomes absent; at most 12,000 characters.
std::optional<std::string> bounded_contract_text(const std::optional<std::string>& text);

// The workspace's last component, or "이름 없는 프로젝트" when it has none.
std::string project_of_workspace(const std::optional<std::string>& workspace);

}  // namespace keldane::dispatch
