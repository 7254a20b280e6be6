#pragma once

// Cursor's composer headers as its state database stores them (an internal, unversioned format).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "model/json/node.hpp"

namespace keldane::connectors::cursor {

struct UriParts {
  std::optional<std::string> fs_path;
  std::optional<std::string> path;
  std::optional<std::string> external;
};

// A workspace URI: either the URI text itself or its parsed parts.
using CursorUri = std::variant<std::string, UriParts>;

struct CursorHeader {
  std::string composer_id;
  std::optional<std::string> name;
  std::optional<std::string> subtitle;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> last_updated_at;
  std::optional<bool> is_archived;
  std::optional<bool> has_unread_messages;
  std::optional<bool> has_pending_plan;
  std::optional<bool> has_blocking_pending_actions;
  std::optional<bool> is_worktree;
  std::optional<std::uint64_t> num_sub_composers;
  // repoPath of the first trackedGitRepos entry; later entries are never used.
  std::optional<std::string> first_repo_path;
  // activeBranch.branchName.
  std::optional<std::string> branch_name;
  // workspaceIdentifier.uri.
  std::optional<CursorUri> workspace_uri;
  std::optional<std::string> type;
};

// The `allComposers` elements of the headers text, each still to be read on its own (an empty list
// when the key is missing). Fails on text that is not one CursorHeaders value.
Result<std::vector<json::Node>> read_composer_list(std::string_view text);

// One element of allComposers; fails when it does not have the header's shape.
Result<CursorHeader> read_header(const json::Node& node);

}  // namespace keldane::connectors::cursor
