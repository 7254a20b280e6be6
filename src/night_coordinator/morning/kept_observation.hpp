#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/replaceable.hpp"
#include "night_coordinator/morning/file_state.hpp"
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

// How observe_after walks the item's files. One replaceable object, so a test can have a change
// be past the file clock's grain without waiting it out.
class ItemFilesWalk {
 public:
  virtual ~ItemFilesWalk() = default;
  // file_state(tops, object_stores).
  virtual std::optional<FileState> walk(std::span<const std::filesystem::path> tops,
                                        std::span<const std::filesystem::path> object_stores);
};

// Puts another walk in place while it lives, for tests.
using ScopedItemFilesWalk = Replaceable<ItemFilesWalk>::Scoped;

// Drops what is kept for the item once its final snapshot stands.
void forget_kept(std::string_view workspace, const workspace_evidence::WorkspaceSnapshot& baseline);

}  // namespace keldane::night_coordinator::morning
