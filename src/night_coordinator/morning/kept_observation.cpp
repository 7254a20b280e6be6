#include "night_coordinator/morning/kept_observation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "model/json/json.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/morning/file_state.hpp"
#include "night_coordinator/workspace_evidence/bounded_capture.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/sha256.hpp"

namespace keldane::night_coordinator::morning {

// One kept observation: of which item (its workspace and baseline) and on which files.
struct KeptObservation {
  std::string workspace;
  std::string baseline;  // SHA-256 hex of the baseline's compact form
  std::string files;     // FileState::digest of a settled walk made before `observed` was taken
  workspace_evidence::WorkspaceSnapshot observed;
};

}  // namespace keldane::night_coordinator::morning

namespace keldane {
template <>
struct json::Fields<night_coordinator::morning::KeptObservation> {
  using R = night_coordinator::morning::KeptObservation;
  static constexpr std::string_view name = "KeptObservation";
  static constexpr auto list =
      json::fields(json::field("workspace", &R::workspace), json::field("baseline", &R::baseline),
                   json::field("files", &R::files), json::field("observed", &R::observed));
};
}  // namespace keldane

namespace keldane::night_coordinator::morning {
namespace {

using workspace_evidence::GitFolderSnapshot;
using workspace_evidence::WorkspaceSnapshot;

// Snapshots hold at most a few thousand bounded paths.
constexpr std::size_t kMaxKeptBytes = 16 * 1024 * 1024;

std::string baseline_key(const WorkspaceSnapshot& baseline) { return platform::sha256_hex(json::to_compact(baseline)); }

std::filesystem::path kept_path(std::string_view workspace, const std::string& baseline) {
  std::string key(workspace);
  key.push_back('\0');
  key += baseline;
  return kept_observations_dir() / (platform::sha256_hex(key) + ".json");
}

void add_folder(const std::optional<GitFolderSnapshot>& folder, std::vector<std::filesystem::path>& paths) {
  if (!folder) return;
  paths.emplace_back(folder->git_dir);
  paths.emplace_back(folder->common_dir);
  for (const auto& settings : folder->settings) paths.emplace_back(settings.path);
}

void add_snapshot(const WorkspaceSnapshot& snapshot, std::vector<std::filesystem::path>& paths) {
  if (snapshot.repository_root) paths.emplace_back(*snapshot.repository_root);
  add_folder(snapshot.git_folder, paths);
  for (const auto& entry : snapshot.git_entries) add_folder(entry.folder, paths);
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto& a = path.native();
  const auto& b = folder.native();
  return a.size() > b.size() && a.starts_with(b) && (b.ends_with('/') || a[b.size()] == '/');
}

// What an observation after `baseline` reads: the working copy and every Git folder and settings
// file the snapshots name, each once. A Git folder or settings file the next observation could
// add is named by a file among these, so it cannot appear without a change here.
std::vector<std::filesystem::path> item_files(std::string_view workspace, const WorkspaceSnapshot& baseline,
                                              const WorkspaceSnapshot* kept) {
  std::vector<std::filesystem::path> paths;
  paths.emplace_back(std::string(workspace));
  add_snapshot(baseline, paths);
  if (kept) add_snapshot(*kept, paths);
  for (auto& path : paths) path = path.lexically_normal();
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::erase_if(paths, [&](const std::filesystem::path& path) {
    return std::ranges::any_of(paths, [&](const auto& folder) { return inside(path, folder); });
  });
  return paths;
}

// The object folders of the Git folders the snapshots name.
std::vector<std::filesystem::path> object_stores(const WorkspaceSnapshot& baseline, const WorkspaceSnapshot* kept) {
  std::vector<std::filesystem::path> stores;
  const auto add = [&](const WorkspaceSnapshot& snapshot) {
    if (snapshot.git_folder) stores.push_back(std::filesystem::path(snapshot.git_folder->common_dir) / "objects");
    for (const auto& entry : snapshot.git_entries) {
      if (entry.folder) stores.push_back(std::filesystem::path(entry.folder->common_dir) / "objects");
    }
  };
  add(baseline);
  if (kept) add(*kept);
  return stores;
}

std::optional<KeptObservation> read_kept(const std::filesystem::path& path) {
  auto bytes = platform::read_file_capped(path.string(), kMaxKeptBytes, platform::FollowSymlinks::No);
  if (!bytes) return std::nullopt;
  auto kept = json::read_text<KeptObservation>(*bytes);
  if (!kept || !workspace_evidence::validate(kept->observed, workspace_evidence::SnapshotRole::final_observation)) {
    return std::nullopt;
  }
  return std::move(*kept);
}

// A kept observation that cannot be removed is only a saving lost; the folder's own checks keep
// the removal from going through a link.
void remove_file(const std::filesystem::path& path) { static_cast<void>(platform::remove_file(path.string())); }

// What was kept for items no load saw end (their plan removed, the app gone meanwhile) is dropped
// once no night could still be running them.
void drop_stale() {
  const auto oldest = std::chrono::system_clock::now() - 2 * ledger::kLongestNight;
  const auto folder = kept_observations_dir();
  const auto names = platform::folder_names(folder.string());
  if (!names) return;
  for (const auto& name : *names) {
    const auto status = platform::status_of((folder / name).string());
    if (!status || !S_ISREG(status->st_mode)) continue;
    if (std::chrono::system_clock::from_time_t(status->st_mtim.tv_sec) < oldest) remove_file(folder / name);
  }
}

}  // namespace

std::optional<FileState> ItemFilesWalk::walk(std::span<const std::filesystem::path> tops,
                                             std::span<const std::filesystem::path> object_stores) {
  return file_state(tops, object_stores);
}

std::filesystem::path kept_observations_dir() { return platform::app_data_dir() / "night-observations"; }

WorkspaceSnapshot observe_after(std::string_view workspace, const WorkspaceSnapshot& baseline, platform::WallTime now) {
  // Without a working copy found before the run, nothing after it runs Git.
  if (!baseline.repository_root) return workspace_evidence::bounded_capture_after(workspace, baseline, now);
  const auto key = baseline_key(baseline);
  const auto path = kept_path(workspace, key);
  const auto kept = read_kept(path);
  const bool same_item = kept && kept->workspace == workspace && kept->baseline == key;
  const auto tops = item_files(workspace, baseline, same_item ? &kept->observed : nullptr);
  // Walked before Git looks: whatever changes from here on changes what the next walk finds.
  const auto files = Replaceable<ItemFilesWalk>::current().walk(
      tops, object_stores(baseline, same_item ? &kept->observed : nullptr));
  if (same_item && files && files->settled && files->digest == kept->files) return kept->observed;

  auto observed = workspace_evidence::bounded_capture_after(workspace, baseline, now);
  if (files && files->settled && observed.status_observed) {
    if (platform::ensure_private_dir(kept_observations_dir().string())) {
      // A kept observation is only a saving: one that cannot be written is taken again next time.
      static_cast<void>(platform::replace_atomically(
          path.string(), json::to_compact(KeptObservation{std::string(workspace), key, files->digest, observed})));
      drop_stale();
    }
  } else if (kept) {
    remove_file(path);
  }
  return observed;
}

void forget_kept(std::string_view workspace, const WorkspaceSnapshot& baseline) {
  if (!baseline.repository_root) return;
  remove_file(kept_path(workspace, baseline_key(baseline)));
}

}  // namespace keldane::night_coordinator::morning
