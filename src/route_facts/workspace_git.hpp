#pragma once

// The Git folders and pointers of a night run's workspace, found as Git finds them: the ".git"
// entry at its root, every ".git" entry under it (submodules with their pointer or their folder in
// place, independent nested repositories), the place of each submodule the indexes name even when
// it has no ".git" yet, and the folders these lead to (a linked worktree's, a submodule's under
// ".git/modules", the common folder one shares). The run may write none of them: no spelling of a
// Git command can move a ref, and nothing the run writes there is ever read as Git's own
// configuration by the app or by the user's next Git command.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "route_facts/git_index.hpp"
#include "route_facts/walk_budget.hpp"

namespace keldane::route_facts {

struct WorkspaceGit {
  // The workspace's ".git" entry and the folders it leads to first, then each nested entry, in
  // path order, with its folders; each path once.
  std::vector<std::filesystem::path> read_only;
  // The workspace's own Git folders that lie outside it: its Git commands must read them.
  std::vector<std::filesystem::path> outside_reads;
  // The working trees of the repositories inside the workspace, in path order: each folder holding
  // a ".git" entry, ignored folders included, and each folder an index names as a gitlink. The
  // evidence lists their files.
  std::vector<std::filesystem::path> nested_trees;
  // Why the layout is not known or cannot be held; the preflight blocks with it.
  std::optional<std::string> blocked;
};

// Folders are known by device and inode, so a link or a pointer back into the workspace is read
// once; a gitlink that leads through a symbolic link is not followed but blocked, as a ".git" link is.
WorkspaceGit workspace_git(const std::filesystem::path& workspace, GitWalkBound bound = {});
// The same, drawing on a budget that the caller's own walk over the workspace goes on using.
WorkspaceGit workspace_git(const std::filesystem::path& workspace, WalkBudget& budget);

}  // namespace keldane::route_facts
