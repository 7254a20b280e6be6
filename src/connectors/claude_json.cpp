// The transcript line and agent list forms, read strictly: unknown keys are skipped, a repeated
// key, a value of the wrong type or trailing text refuses the whole value.
#include <array>

#include "connectors/claude.hpp"
#include "model/json/json.hpp"
#include "model/json/top_level_scan.hpp"
#include "model/json/value_ranges.hpp"
#include "platform/unicode.hpp"

namespace keldane {

template <>
struct json::Fields<connectors::claude::ClaudeAgent> {
  using A = connectors::claude::ClaudeAgent;
  static constexpr std::string_view name = "ClaudeAgent";
  static constexpr auto list =
      json::fields(json::field("sessionId", &A::session_id), json::field("name", &A::name),
                   json::field("cwd", &A::cwd), json::field("kind", &A::kind), json::field("status", &A::status));
};

namespace connectors::claude {

namespace {

constexpr std::array<std::string_view, 5> kMetadataKeys = {"sessionId", "cwd", "gitBranch", "timestamp", "aiTitle"};

std::optional<ClaudeEventMetadata> scan_event_metadata(std::string_view line) {
  std::array<std::optional<std::string>, kMetadataKeys.size()> values;
  if (!json::scan_top_level_strings(line, kMetadataKeys, values)) return std::nullopt;
  return ClaudeEventMetadata{.session_id = std::move(values[0]),
                             .cwd = std::move(values[1]),
                             .git_branch = std::move(values[2]),
                             .timestamp = std::move(values[3]),
                             .ai_title = std::move(values[4])};
}

}  // namespace

std::optional<ClaudeEventMetadata> parse_event_metadata(std::string_view line) {
  if (auto event = scan_event_metadata(line)) return event;
  // Broken UTF-8 reads as U+FFFD; cleaning only the rare line that needs it keeps the rest uncopied.
  if (platform::is_valid_utf8(line)) return std::nullopt;
  return scan_event_metadata(platform::clean_utf8(line));
}

std::optional<std::vector<ClaudeAgent>> parse_agent_list(std::string_view text) {
  // Built one agent at a time, each bounded: the list's cost is the agents kept, not its length.
  std::vector<ClaudeAgent> agents;
  bool readable = true;
  const bool list = json::for_each_array_item(text, json::without_space(text), 0, [&](json::ValueRange item) {
    if (!readable) return;
    auto node = json::parse(item.of(text), json::kMaxRecordValues);
    auto agent = node ? json::read_node<ClaudeAgent>(*node) : fail(std::move(node).error());
    if (!agent) {
      readable = false;
      return;
    }
    agents.push_back(*std::move(agent));
  });
  if (!list || !readable) return std::nullopt;
  return agents;
}

}  // namespace connectors::claude
}  // namespace keldane
