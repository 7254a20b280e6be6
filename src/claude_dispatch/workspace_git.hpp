#pragma once

#include <filesystem>

#include "route_facts/workspace_git.hpp"

namespace keldane::claude_dispatch {

// The workspace's Git layout as a night run's settings hold it: its Git folders, pointers and
// settings files, and what the user's own Git would run from the workspace (hooks folders however
// named, files settings name as programs). Where those are not all known the layout is blocked.
route_facts::WorkspaceGit workspace_git(const std::filesystem::path& workspace);

}  // namespace keldane::claude_dispatch
