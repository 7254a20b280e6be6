#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "night_coordinator/workspace_evidence/evidence.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

// Bytes hashed by one walk, as for the nested listing; past them a file reads "unchecked".
constexpr std::uint64_t kMaxWalkHashedBytes = 64 * 1024 * 1024;
constexpr std::uint64_t kMaxHashedFile = 16 * 1024 * 1024;

}  // namespace

std::vector<WorkspaceFileSnapshot> recheck_baseline(const std::filesystem::path& root,
                                                    const WorkspaceSnapshot& baseline,
                                                    const WorkspaceSnapshot& snapshot) {
  std::uint64_t budget = kMaxWalkHashedBytes;
  std::vector<WorkspaceFileSnapshot> rechecked;
  const auto held = open_root(root);
  const auto recheck = [&](const WorkspaceFileSnapshot& file) {
    // Looked at and read through no link: a folder a run replaced by one leads nowhere.
    struct stat info {};
    const auto place = platform::open_parent_beneath(held.get(), file.path);
    const bool hashed = place && ::fstatat(place->folder.get(), place->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) <= kMaxHashedFile;
    if (hashed && static_cast<std::uint64_t>(info.st_size) > budget) {
      rechecked.push_back({file.path, file.status, "unchecked"});
      return;
    }
    if (hashed) budget -= static_cast<std::uint64_t>(info.st_size);
    rechecked.push_back({file.path, file.status, fingerprint(held.get(), file.path)});
  };
  for (const auto& file : baseline.files) {
    // Every list is sorted by path.
    const bool listed = std::ranges::binary_search(snapshot.files, file.path, {}, &WorkspaceFileSnapshot::path);
    if (!snapshot.status_observed || !listed) recheck(file);
  }
  // With Git answering, the nested listing was read again as a whole.
  if (!snapshot.status_observed) {
    for (const auto& file : baseline.nested_files) recheck(file);
  }
  std::ranges::sort(rechecked, {}, &WorkspaceFileSnapshot::path);
  return rechecked;
}

}  // namespace keldane::night_coordinator::workspace_evidence
