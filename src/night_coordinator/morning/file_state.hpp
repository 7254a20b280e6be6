#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

// Whether a working copy's files are as they were, told by the files themselves without reading
// their bytes or running anything: every entry's identity, type, owner, size and times under a few
// folders, in one digest.
namespace keldane::night_coordinator::morning {

// Entries looked at in one walk; past them nothing is proven.
inline constexpr std::size_t kMaxWalkedEntries = 200'000;

struct FileState {
  std::string digest;  // SHA-256 hex over each top and each entry below it, in name order
  // Every entry's change time is well before the walk began. A process can set a file's
  // modification time but not its change time, and any later change (of a file, or of a folder's
  // names) gives a later one: an equal digest then proves the same files. Within a clock step of
  // the walk a change may follow it unseen.
  bool settled = false;
};

// The state of everything under `tops`, links not followed; absent when any part could not be
// looked at or the walk passed kMaxWalkedEntries. In `object_stores` (Git object folders) the loose
// object folders and `pack` are looked at but not entered: their files are named by their contents
// and Git writes each once, so an object added or removed changes its folder, and an object's bytes
// are no part of what a working copy shows.
std::optional<FileState> file_state(std::span<const std::filesystem::path> tops,
                                    std::span<const std::filesystem::path> object_stores = {});

}  // namespace keldane::night_coordinator::morning
