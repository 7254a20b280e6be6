#pragma once

#include <optional>
#include <string>
#include <string_view>

// Tells whether two folders are the same working copy: the same Git working tree, or, outside Git,
// the same real folder.
namespace keldane::workspace_identity {

// "worktree:" and the resolved top-level folder of the Git working tree holding the folder, or the
// resolved folder itself when Git gives no answer. Absent when the path is not an existing folder.
// Blocks while Git runs (at most 3 seconds).
std::optional<std::string> key(std::string_view path);

}  // namespace keldane::workspace_identity
