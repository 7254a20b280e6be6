#include "claude_dispatch/workspace_git.hpp"

#include <algorithm>

#include "route_facts/git_programs.hpp"

namespace keldane::claude_dispatch {

route_facts::WorkspaceGit workspace_git(const std::filesystem::path& workspace) {
  auto layout = route_facts::workspace_git(workspace);
  // A layout not known starts no run: nothing more to hold, and no more time to spend on it.
  if (layout.blocked) return layout;
  auto programs = route_facts::git_programs_in(workspace, layout);
  if (programs.blocked && !layout.blocked) layout.blocked = std::move(programs.blocked);
  // Held like a Git folder: no write of the sandbox and no edit of the file tools reaches them.
  for (auto& program : programs.inside) {
    if (std::ranges::find(layout.read_only, program.path) == layout.read_only.end()) {
      layout.read_only.push_back(std::move(program.path));
    }
  }
  return layout;
}

}  // namespace keldane::claude_dispatch
