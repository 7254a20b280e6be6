#pragma once

// The Git folders of a night run's workspace, found from its root as Git finds them there: the
// ".git" entry, the folder a ".git" file names (a linked worktree's or a submodule's), and the
// common folder that one shares with the main working copy. The run may write none of them, so no
// spelling of a Git command can take the index lock or move a ref.

#include <filesystem>
#include <vector>

namespace keldane::claude_dispatch {

// The ".git" entry first, then each folder it leads to, through its links, not already listed.
// Empty without a ".git" entry; a pointer that cannot be read or leads to no folder adds nothing.
std::vector<std::filesystem::path> git_paths(const std::filesystem::path& workspace);

}  // namespace keldane::claude_dispatch
