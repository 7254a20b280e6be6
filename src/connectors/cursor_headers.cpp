#include "connectors/cursor_headers.hpp"

#include "connectors/loose_records.hpp"

#include <array>
#include <limits>
#include <span>
#include <unordered_set>

#include "model/json/parse.hpp"
#include "model/json/read_error.hpp"
#include "model/json/value_ranges.hpp"

namespace keldane::connectors::cursor {
namespace {

using json::Node;
using connectors::optional_text;
using connectors::record_fields;
using connectors::refusal;

bool absent(const Node* node) { return node == nullptr || node->is_null(); }

Result<std::optional<bool>> optional_bool(const Node* node, std::string_view key) {
  if (absent(node)) return std::nullopt;
  if (node->kind != Node::Kind::boolean) return fail(refusal(key, json::invalid_type(*node, "a boolean")));
  return node->boolean;
}

// Whole numbers only: a fraction or an exponent does not count, even when the value is whole.
Result<std::optional<std::int64_t>> optional_int64(const Node* node, std::string_view key) {
  if (absent(node)) return std::nullopt;
  if (node->kind != Node::Kind::integer) return fail(refusal(key, json::invalid_type(*node, "i64")));
  if (node->negative) return node->signed_integer;
  if (node->unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(refusal(key, json::invalid_value(*node, "i64")));
  }
  return static_cast<std::int64_t>(node->unsigned_integer);
}

Result<std::optional<std::uint64_t>> optional_uint64(const Node* node, std::string_view key) {
  if (absent(node)) return std::nullopt;
  if (node->kind != Node::Kind::integer) return fail(refusal(key, json::invalid_type(*node, "u64")));
  if (node->negative) return fail(refusal(key, json::invalid_value(*node, "u64")));
  return node->unsigned_integer;
}

// trackedGitRepos: every entry must be a TrackedRepo, though only the first one is used.
Result<std::optional<std::string>> first_repo_path(const Node* node) {
  static constexpr std::array<std::string_view, 1> kKeys = {"repoPath"};
  if (absent(node)) return std::nullopt;
  if (!node->is_array()) return fail(refusal("trackedGitRepos", json::invalid_type(*node, "a sequence")));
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

Result<UriParts> read_uri_parts(const Node& node) {
  static constexpr std::array<std::string_view, 3> kKeys = {"fsPath", "path", "external"};
  auto fields = KELDANE_TRY(record_fields(node, kKeys));
  UriParts uri;
  uri.fs_path = KELDANE_TRY(optional_text(fields[0], kKeys[0]));
  uri.path = KELDANE_TRY(optional_text(fields[1], kKeys[1]));
  uri.external = KELDANE_TRY(optional_text(fields[2], kKeys[2]));
  return uri;
}

// A URI is its text, else an object of parts; anything else fits neither.
Result<std::optional<CursorUri>> read_uri(const Node* node) {
  if (absent(node)) return std::nullopt;
  if (node->is_string()) return CursorUri(node->text);
  auto parts = read_uri_parts(*node);
  if (!parts) return fail(refusal("uri", {"data did not match the URI text or the URI object", node->position}));
  return CursorUri(*std::move(parts));
}

Result<std::optional<CursorUri>> workspace_uri(const Node* node) {
  static constexpr std::array<std::string_view, 1> kKeys = {"uri"};
  if (absent(node)) return std::nullopt;
  auto fields = KELDANE_TRY(record_fields(*node, kKeys));
  return read_uri(fields[0]);
}

// One header is a few dozen values; one past json::kMaxRecordValues is not a header anyone wrote,
// and is passed over like any other unreadable element. The same bound holds for the headers
// object around the list.
constexpr std::size_t kMaxElementValues = json::kMaxRecordValues;

// Where the composer list lies in a headers text that reads one element at a time: a plain object
// with unique keys, or the list form holding at most the list. `found` is false for any other
// text, which the full reading then accepts or refuses with its own message; `list` stays empty
// when there is no list. The whole text has been checked once `found` is true.
struct ListPlace {
  bool found = false;
  std::optional<json::ValueRange> list;
};

bool is_array_at(std::string_view text, json::ValueRange range) {
  return range.begin < range.end && text[range.begin] == '[';
}

ListPlace object_list_place(std::string_view text) {
  ListPlace place;
  std::unordered_set<std::string> seen;
  bool plain = true;
  const bool object = json::for_each_object_member(text, [&](const std::string& key, json::ValueRange value) {
    if (!plain) return;
    if (seen.size() == kMaxElementValues || !seen.insert(key).second) {
      plain = false;
      return;
    }
    if (key == "allComposers") place.list = value;
  });
  place.found = object && plain && (!place.list || is_array_at(text, *place.list));
  return place;
}

ListPlace list_form_place(std::string_view text) {
  ListPlace place;
  std::size_t count = 0;
  const bool array = json::for_each_array_item(text, json::without_space(text), 0, [&](json::ValueRange item) {
    if (++count == 1) place.list = item;
  });
  place.found = array && count <= 1 && (!place.list || is_array_at(text, *place.list));
  return place;
}

Status visit_parsed_composers(std::string_view text, const std::function<void(const Node&)>& visit) {
  static constexpr std::array<std::string_view, 1> kKeys = {"allComposers"};
  // Only texts that are refused come here; the bound keeps a large one from being built whole.
  Node document = KELDANE_TRY(json::parse(text, kMaxElementValues));
  // The list has a default, so the array form may leave it off.
  auto fields = KELDANE_TRY(record_fields(document, kKeys, 1));
  const Node* list = fields[0];
  if (list == nullptr) return {};
  if (!list->is_array()) return fail(refusal("allComposers", json::invalid_type(*list, "a sequence")));
  for (const Node& element : list->items) visit(element);
  return {};
}

}  // namespace

Status for_each_composer(std::string_view text, const std::function<void(const Node&)>& visit) {
  ListPlace place = object_list_place(text);
  if (!place.found) place = list_form_place(text);
  if (!place.found) return visit_parsed_composers(text, visit);
  if (!place.list) return {};
  // Checked with the whole text already, at the list's own depth, so this walk cannot fail.
  json::for_each_array_item(text, *place.list, 1, [&](json::ValueRange item) {
    auto element = json::parse(item.of(text), kMaxElementValues);
    if (element) visit(*element);
  });
  return {};
}

Result<CursorHeader> read_header(const Node& node) {
  static constexpr std::array<std::string_view, 15> kKeys = {
      "composerId",       "name",          "subtitle",          "createdAt",
      "lastUpdatedAt",    "isArchived",    "hasUnreadMessages", "hasPendingPlan",
      "hasBlockingPendingActions", "isWorktree", "numSubComposers", "trackedGitRepos",
      "activeBranch",     "workspaceIdentifier", "type"};
  auto fields = KELDANE_TRY(record_fields(node, kKeys));
  if (fields[0] == nullptr) return fail(refusal(json::missing_field("composerId", node)));
  if (!fields[0]->is_string()) return fail(refusal("composerId", json::invalid_type(*fields[0], "a string")));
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
