// The transcript line and agent list forms, read strictly: unknown keys are skipped, a repeated
// key, a value of the wrong type or trailing text refuses the whole value.
#include <algorithm>
#include <array>
#include <limits>

#include "connectors/claude.hpp"
#include "connectors/kept_first.hpp"
#include "model/json/json.hpp"
#include "model/json/loose_ranges.hpp"
#include "model/json/top_level_scan.hpp"
#include "platform/unicode.hpp"

namespace keldane {

template <>
struct json::Fields<connectors::claude::ClaudeAgent> {
  using A = connectors::claude::ClaudeAgent;
  static constexpr std::string_view name = "ClaudeAgent";
  static constexpr auto list =
      json::fields(json::field("sessionId", &A::session_id), json::field("name", &A::name),
                   json::field("cwd", &A::cwd), json::field("kind", &A::kind), json::field("status", &A::status),
                   json::field("state", &A::state));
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

bool entry_names_session(std::string_view entry, std::string_view session_id) {
  bool named = false;
  json::for_each_object_member_loosely(entry, [&](const std::string& key, json::ValueRange value) {
    if (key == "sessionId" && json::loose_string(value.of(entry)) == session_id) named = true;
  });
  return named;
}

bool has_repeated_key(const json::Node& node) {
  const auto& members = node.members;
  // An agent has a handful of keys: compared pairwise, nothing is allocated for each entry.
  if (members.size() <= 16) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        if (members[i].key == members[j].key) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& member : members) keys.push_back(member.key);
  std::ranges::sort(keys);
  return std::ranges::adjacent_find(keys) != keys.end();
}

std::optional<AgentList> parse_agent_list(std::string_view text, std::size_t keep) {
  struct Kept {
    ClaudeAgent agent;
    std::size_t position = 0;
  };
  // Latest start first; of equal starts, the one printed later.
  struct Newer {
    bool operator()(const Kept& a, const Kept& b) const {
      constexpr double kNever = -std::numeric_limits<double>::infinity();
      const double started_a = a.agent.started_at.value_or(kNever);
      const double started_b = b.agent.started_at.value_or(kNever);
      return started_a != started_b ? started_a > started_b : a.position > b.position;
    }
  };
  // Bounded in what it keeps, however many agents are printed.
  KeptFirst<Kept, Newer> kept(std::max<std::size_t>(keep, 1));
  std::size_t position = 0;
  const bool read = for_each_listed_agent<ClaudeAgent>(text, [&](ClaudeAgent&& agent, const json::Node& node) {
    // Not part of the strict form: a start time of another type only loses its place in the order.
    if (const json::Node* started = node.find("startedAt"); started != nullptr) {
      if (auto number = json::read_node<double>(*started)) agent.started_at = *number;
    }
    kept.offer({std::move(agent), position++});
  });
  if (!read) return std::nullopt;
  AgentList result;
  result.left_out = kept.left_out();
  std::vector<Kept> agents = std::move(kept).take();
  std::ranges::sort(agents, {}, &Kept::position);
  result.agents.reserve(agents.size());
  for (auto& entry : agents) result.agents.push_back(std::move(entry.agent));
  return result;
}

}  // namespace connectors::claude
}  // namespace keldane
