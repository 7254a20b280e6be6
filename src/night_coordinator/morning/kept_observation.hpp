#pragma once

#include <filesystem>
#include <string_view>

#include "night_coordinator/workspace_evidence/snapshot.hpp"
#include "platform/time_text.hpp"

// What the morning shows of a workspace whose item has no final snapshot yet, without running Git
// on every load: the last observation taken after the item's baseline is kept in the data folder
// with the state of the item's files (file_state.hpp) when it was taken, and serves while a walk
// of those files proves them the same. Any change to them, a commit or a settings file included,
// makes the next load look again with Git.
namespace keldane::night_coordinator::morning {

// <data>/keldane/night-observations
std::filesystem::path kept_observations_dir();

// The workspace as it stands after `baseline`, as workspace_evidence::capture_after would answer
// `now`: the kept observation where the files prove it still holds, else a fresh one, kept for
// the next load. Only an observation in which Git answered is kept.
workspace_evidence::WorkspaceSnapshot observe_after(std::string_view workspace,
                                                    const workspace_evidence::WorkspaceSnapshot& baseline,
                                                    platform::WallTime now);

// Drops what is kept for the item once its final snapshot stands.
void forget_kept(std::string_view workspace, const workspace_evidence::WorkspaceSnapshot& baseline);

}  // namespace keldane::night_coordinator::morning
