#pragma once

// The Git folders and pointers of a night run's workspace, found as Git finds them: the ".git"
// entry at its root, every ".git" entry under it (submodules with their pointer or their folder in
// place, independent nested repositories), the place of each submodule the indexes name even when
// it has no ".git" yet, and the folders these lead to (a linked worktree's, a submodule's under
// ".git/modules", the common folder one shares). The run may write none of them: no spelling of a
// Git command can move a ref, and nothing the run writes there is ever read as Git's own
// configuration by the app or by the user's next Git command.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace keldane::route_facts {

// How far the walk for nested repositories goes before the layout counts as not known. A warm walk
// of 17,000 folders takes half a second and a cold one twelve.
struct GitWalkBound {
  std::size_t folders = 10'000;
  std::chrono::milliseconds time{3'000};
};

struct WorkspaceGit {
  // The workspace's ".git" entry and the folders it leads to first, then each nested entry, in
  // path order, with its folders; each path once.
  std::vector<std::filesystem::path> read_only;
  // The workspace's own Git folders that lie outside it: its Git commands must read them.
  std::vector<std::filesystem::path> outside_reads;
  // Why the layout is not known or cannot be held; the preflight blocks with it.
  std::optional<std::string> blocked;
};

WorkspaceGit workspace_git(const std::filesystem::path& workspace, GitWalkBound bound = {});

// The paths of the gitlinks (submodules) an index file holds, as written there. Index versions 2
// to 4, with SHA-1 or SHA-256 names; an index that does not read whole is an error.
Result<std::vector<std::string>> index_gitlinks(std::string_view index);

}  // namespace keldane::route_facts
