#include "route_facts/run_holds.hpp"

#include <algorithm>

namespace keldane::route_facts {

std::vector<std::filesystem::path> RunHolds::paths() const {
  std::vector<std::filesystem::path> out;
  out.reserve(held.size());
  for (const auto& entry : held) out.push_back(entry.path);
  return out;
}

RunHolds run_holds(const std::filesystem::path& workspace) {
  RunHolds holds;
  const auto layout = workspace_git(workspace);
  holds.outside_reads = layout.outside_reads;
  for (const auto& path : layout.read_only) holds.held.push_back({path, HeldKind::Git});
  // A layout not known starts no run: nothing more to hold, and no more time to spend on it.
  if (layout.blocked) {
    holds.blocked = layout.blocked;
    return holds;
  }
  auto programs = git_programs_in(workspace, layout);
  if (programs.blocked) {
    holds.blocked = std::move(programs.blocked);
  } else if (programs.unknown) {
    holds.blocked = std::move(programs.unknown);
  }
  for (auto& program : programs.inside) {
    if (std::ranges::find(holds.held, program.path, &HeldPath::path) != holds.held.end()) continue;
    const auto kind = program.kind == GitProgramKind::Hooks ? HeldKind::Hooks : HeldKind::Program;
    holds.held.push_back({std::move(program.path), kind});
  }
  return holds;
}

}  // namespace keldane::route_facts
