// The transcript line and agent list forms, read by the strict JSON reader: unknown keys are
// skipped, a repeated key, a value of the wrong type or trailing text refuses the whole value.
#include "connectors/claude.hpp"
#include "model/json/json.hpp"

namespace keldane {

template <>
struct json::Fields<connectors::claude::ClaudeEventMetadata> {
  using M = connectors::claude::ClaudeEventMetadata;
  static constexpr std::string_view name = "ClaudeEventMetadata";
  static constexpr auto list =
      json::fields(json::field("sessionId", &M::session_id), json::field("cwd", &M::cwd),
                   json::field("gitBranch", &M::git_branch), json::field("timestamp", &M::timestamp),
                   json::field("aiTitle", &M::ai_title));
};

template <>
struct json::Fields<connectors::claude::ClaudeAgent> {
  using A = connectors::claude::ClaudeAgent;
  static constexpr std::string_view name = "ClaudeAgent";
  static constexpr auto list =
      json::fields(json::field("sessionId", &A::session_id), json::field("name", &A::name),
                   json::field("cwd", &A::cwd), json::field("kind", &A::kind), json::field("status", &A::status));
};

namespace connectors::claude {

std::optional<ClaudeEventMetadata> parse_event_metadata(std::string_view line) {
  auto event = json::read_text<ClaudeEventMetadata>(line);
  if (!event) return std::nullopt;
  return std::move(*event);
}

std::optional<std::vector<ClaudeAgent>> parse_agent_list(std::string_view text) {
  auto agents = json::read_text<std::vector<ClaudeAgent>>(text);
  if (!agents) return std::nullopt;
  return std::move(*agents);
}

}  // namespace connectors::claude
}  // namespace keldane
