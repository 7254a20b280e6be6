#pragma once

// Cursor's composer headers as its state database stores them (an internal, unversioned format).

#include <cstdint>
#include <functional>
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

// Hands each `allComposers` element of the headers text to `visit`, in order, each still to be read
// on its own (none when the key is missing). Fails, before any visit, on text that is not one
// CursorHeaders value. The text is checked whole but its elements are built one at a time, so a
// large list never lies in memory as one tree; positions inside an element then count from the
// element's own first byte. An element holding far more values than any header is not built, and
// is passed over like an element that does not read.
Status for_each_composer(std::string_view text, const std::function<void(const json::Node&)>& visit);

// One element of allComposers; fails when it does not have the header's shape.
Result<CursorHeader> read_header(const json::Node& node);

}  // namespace keldane::connectors::cursor
