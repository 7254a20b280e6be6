#include "connectors/cursor_headers.hpp"

#include <array>
#include <limits>
#include <span>

#include "model/json/parse.hpp"

namespace keldane::connectors::cursor {
namespace {

using json::Node;

std::string at(const Node& node) { return node.position ? json::position_suffix(*node.position) : std::string(); }

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

// The values of a record's keys, in the order of `keys`: from an object (a key given twice is refused,
// unknown keys are ignored) or from an array that lists one value per key in that order, of which the
// last `optional_tail` may be left off. A missing value is nullptr.
Result<std::vector<const Node*>> record_fields(const Node& node, std::span<const std::string_view> keys,
                                               std::size_t optional_tail = 0) {
  std::vector<const Node*> fields(keys.size(), nullptr);
  if (node.is_array()) {
    if (node.items.size() > keys.size() || node.items.size() + optional_tail < keys.size()) {
      return fail("expected " + std::to_string(keys.size()) + " values, found " +
                  std::to_string(node.items.size()) + at(node));
    }
    for (std::size_t i = 0; i < node.items.size(); ++i) fields[i] = &node.items[i];
    return fields;
  }
  if (!node.is_object()) return fail("expected an object" + at(node));
  std::vector<std::string_view> seen;
  for (const auto& member : node.members) {
    for (auto key : seen) {
      if (key == member.key) {
        return fail("duplicate key " + quoted(member.key) +
                    (member.key_position ? json::position_suffix(*member.key_position) : std::string()));
      }
    }
    seen.push_back(member.key);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == member.key) fields[i] = &member.value;
    }
  }
  return fields;
}

bool absent(const Node* node) { return node == nullptr || node->is_null(); }

Result<std::optional<std::string>> optional_text(const Node* node, std::string_view key) {
  if (absent(node)) return std::nullopt;
  if (!node->is_string()) return fail(quoted(key) + " must be text or null" + at(*node));
  return node->text;
}

Result<std::optional<bool>> optional_bool(const Node* node, std::string_view key) {
  if (absent(node)) return std::nullopt;
  if (node->kind != Node::Kind::boolean) return fail(quoted(key) + " must be a boolean or null" + at(*node));
  return node->boolean;
}

// Whole numbers only: a fraction or an exponent does not count, even when the value is whole.
Result<std::optional<std::int64_t>> optional_int64(const Node* node, std::string_view key) {
  if (absent(node)) return std::nullopt;
  if (node->kind == Node::Kind::integer) {
    if (node->negative) return node->signed_integer;
    if (node->unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(node->unsigned_integer);
    }
  }
  return fail(quoted(key) + " must be a signed 64-bit whole number or null" + at(*node));
}

Result<std::optional<std::uint64_t>> optional_uint64(const Node* node, std::string_view key) {
  if (absent(node)) return std::nullopt;
  if (node->kind == Node::Kind::integer && !node->negative) return node->unsigned_integer;
  return fail(quoted(key) + " must be an unsigned 64-bit whole number or null" + at(*node));
}

// trackedGitRepos: every entry must be a TrackedRepo, though only the first one is used.
Result<std::optional<std::string>> first_repo_path(const Node* node) {
  static constexpr std::array<std::string_view, 1> kKeys = {"repoPath"};
  if (absent(node)) return std::nullopt;
  if (!node->is_array()) return fail("`trackedGitRepos` must be a list or null" + at(*node));
  std::optional<std::string> first;
  for (std::size_t i = 0; i < node->items.size(); ++i) {
    auto fields = KELDANE_TRY(record_fields(node->items[i], kKeys));
    auto repo_path = KELDANE_TRY(optional_text(fields[0], kKeys[0]));
    if (i == 0) first = std::move(repo_path);
  }
  return first;
}

Result<std::optional<std::string>> branch_name(const Node* node) {
  static constexpr std::array<std::string_view, 1> kKeys = {"branchName"};
  if (absent(node)) return std::nullopt;
  auto fields = KELDANE_TRY(record_fields(*node, kKeys));
  return optional_text(fields[0], kKeys[0]);
}

// A URI is its text, else an object of parts; anything else fits neither.
Result<std::optional<CursorUri>> read_uri(const Node* node) {
  static constexpr std::array<std::string_view, 3> kKeys = {"fsPath", "path", "external"};
  if (absent(node)) return std::nullopt;
  if (node->is_string()) return CursorUri(node->text);
  auto parts = record_fields(*node, kKeys).and_then([](const std::vector<const Node*>& fields) -> Result<UriParts> {
    UriParts uri;
    uri.fs_path = KELDANE_TRY(optional_text(fields[0], kKeys[0]));
    uri.path = KELDANE_TRY(optional_text(fields[1], kKeys[1]));
    uri.external = KELDANE_TRY(optional_text(fields[2], kKeys[2]));
    return uri;
  });
  if (!parts) return fail("`uri` is neither a URI text nor a URI object" + at(*node));
  return CursorUri(*std::move(parts));
}

Result<std::optional<CursorUri>> workspace_uri(const Node* node) {
  static constexpr std::array<std::string_view, 1> kKeys = {"uri"};
  if (absent(node)) return std::nullopt;
  auto fields = KELDANE_TRY(record_fields(*node, kKeys));
  return read_uri(fields[0]);
}

}  // namespace

Result<std::vector<Node>> read_composer_list(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kKeys = {"allComposers"};
  Node document = KELDANE_TRY(json::parse(text));
  // The list has a default, so the array form may leave it off.
  auto fields = KELDANE_TRY(record_fields(document, kKeys, 1));
  const Node* list = fields[0];
  if (list == nullptr) return std::vector<Node>{};
  if (!list->is_array()) return fail("`allComposers` must be a list" + at(*list));
  return list->items;
}

Result<CursorHeader> read_header(const Node& node) {
  static constexpr std::array<std::string_view, 15> kKeys = {
      "composerId",       "name",          "subtitle",          "createdAt",
      "lastUpdatedAt",    "isArchived",    "hasUnreadMessages", "hasPendingPlan",
      "hasBlockingPendingActions", "isWorktree", "numSubComposers", "trackedGitRepos",
      "activeBranch",     "workspaceIdentifier", "type"};
  auto fields = KELDANE_TRY(record_fields(node, kKeys));
  if (fields[0] == nullptr || !fields[0]->is_string()) return fail("`composerId` must be text" + at(node));
  CursorHeader header;
  header.composer_id = fields[0]->text;
  header.name = KELDANE_TRY(optional_text(fields[1], kKeys[1]));
  header.subtitle = KELDANE_TRY(optional_text(fields[2], kKeys[2]));
  header.created_at = KELDANE_TRY(optional_int64(fields[3], kKeys[3]));
  header.last_updated_at = KELDANE_TRY(optional_int64(fields[4], kKeys[4]));
  header.is_archived = KELDANE_TRY(optional_bool(fields[5], kKeys[5]));
  header.has_unread_messages = KELDANE_TRY(optional_bool(fields[6], kKeys[6]));
  header.has_pending_plan = KELDANE_TRY(optional_bool(fields[7], kKeys[7]));
  header.has_blocking_pending_actions = KELDANE_TRY(optional_bool(fields[8], kKeys[8]));
  header.is_worktree = KELDANE_TRY(optional_bool(fields[9], kKeys[9]));
  header.num_sub_composers = KELDANE_TRY(optional_uint64(fields[10], kKeys[10]));
  header.first_repo_path = KELDANE_TRY(first_repo_path(fields[11]));
  header.branch_name = KELDANE_TRY(branch_name(fields[12]));
  header.workspace_uri = KELDANE_TRY(workspace_uri(fields[13]));
  header.type = KELDANE_TRY(optional_text(fields[14], kKeys[14]));
  return header;
}

}  // namespace keldane::connectors::cursor
