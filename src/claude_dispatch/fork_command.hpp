#pragma once

// The commands of a Claude night run: the detached worker this executable becomes, and the fork of
// the source session that the worker starts. The preview shows them and the start runs them, so
// both take them from here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/preflight.hpp"
#include "route_facts/run_holds.hpp"

namespace keldane::claude_dispatch::worker {

using route_facts::RunHolds;

// The locked-down settings: dontAsk with six tools and a deny list, a sandbox that must be
// available, writes only inside the workspace but for what the run is held to, reads of the
// workspace's own Git folders where they lie outside it, no network domains. Keys in ascending
// order. The list is read from the workspace, so the preview and the start agree while it stays as
// it was.
std::string settings_text(const std::filesystem::path& workspace, const RunHolds& holds);

// The fork of the source session in print mode. The session id is joined to its option, so an id
// can never be read as an option of its own. Without `holds`, the list is read here.
std::vector<std::string> claude_arguments(std::string_view source_session_id, const std::filesystem::path& workspace,
                                          std::uint32_t max_turns, const RunHolds& holds);
std::vector<std::string> claude_arguments(std::string_view source_session_id, const std::filesystem::path& workspace,
                                          std::uint32_t max_turns);

// This executable in its Claude worker mode. Linux has no idle-sleep wrapper here: the worker
// holds its own sleep inhibitor, so the row shows exactly what a start runs.
model::DispatchCommandPreview command_preview();

}  // namespace keldane::claude_dispatch::worker
