#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/session.hpp"

namespace keldane::connectors::openclaw {

// One entry of an agent's sessions.json registry. Older registries carry no cwd, label,
// displayName or kind.
struct OpenClawSession {
  std::optional<std::string> session_id;
  std::optional<std::int64_t> updated_at;  // Unix milliseconds
  std::optional<std::string> display_name;
  std::optional<std::string> label;
  std::optional<std::string> kind;
  std::optional<std::string> model;
  std::optional<std::int64_t> total_tokens;
  std::optional<std::string> cwd;
  std::optional<bool> aborted_last_run;
};

model::Session to_session(std::string_view agent, std::string_view key, const OpenClawSession& entry);

}  // namespace keldane::connectors::openclaw
