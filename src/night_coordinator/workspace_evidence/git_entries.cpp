#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "night_coordinator/workspace_evidence/settings_record.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

std::string identity_of(const std::filesystem::path& folder) {
  return git_folder_identity(folder).value_or("unreadable");
}

// A baseline kept before birth times were is compared by device and inode.
bool same_identity(const std::optional<std::string>& was, const std::optional<std::string>& now) {
  if (!was || !now) return was == now;
  return same_git_folder(*was, *now);
}

// "" for the top, "sub/" for the repository whose entry is "sub/.git".
std::string repository_of(std::string_view entry_path) {
  return std::string(entry_path.substr(0, entry_path.size() - std::string_view(".git").size()));
}

std::string where_text(std::string_view repository) {
  return repository.empty() ? std::string("작업공간 최상위") : "`" + cut_to_bytes(repository, 300) + "`";
}

}  // namespace

GitEntrySnapshot read_git_entry(const std::filesystem::path& root, std::string_view repository) {
  GitEntrySnapshot snapshot;
  snapshot.path = std::string(repository) + ".git";
  // "sub/" names the folder "sub"; the top is the root itself.
  const auto folder = repository.empty() ? root : root / std::string(repository.substr(0, repository.size() - 1));
  struct stat info {};
  if (::lstat((folder / ".git").c_str(), &info) != 0) {
    snapshot.entry = errno == ENOENT || errno == ENOTDIR ? "absent" : "unreadable";
    return snapshot;
  }
  if (S_ISLNK(info.st_mode)) {
    snapshot.entry = "link";
    return snapshot;
  }
  std::error_code error;
  const auto real = std::filesystem::canonical(folder, error);
  auto found = find_git_folder(folder);
  // An entry Git would pass over for one further up is not this repository's.
  if (error || !found || !*found || std::filesystem::canonical((*found)->root, error) != real || error) {
    snapshot.entry = "unreadable";
    return snapshot;
  }
  snapshot.entry = (*found)->record.entry;
  snapshot.identity = identity_of((*found)->git_dir);
  // The settings files every Git folder has, read without running Git: one boxed Git per
  // repository would cost a box each capture, and a planted filter lands in these first.
  auto& record = (*found)->record;
  for (const auto& dir : {(*found)->git_dir, std::filesystem::path(record.common_dir)}) {
    for (const char* name : {"config", "config.worktree"}) {
      const auto path = (dir / name).string();
      if (std::ranges::any_of(record.settings, [&](const auto& file) { return file.path == path; })) continue;
      record.settings.push_back({path, settings_fingerprint(dir / name)});
    }
  }
  snapshot.folder = std::move(record);
  return snapshot;
}

std::vector<GitEntrySnapshot> read_git_entries(const std::filesystem::path& root,
                                               const std::vector<std::string>& repositories,
                                               const WorkspaceSnapshot* baseline, std::size_t& left_out) {
  std::vector<std::string> wanted = {""};
  if (baseline) {
    for (const auto& entry : baseline->git_entries) wanted.push_back(repository_of(entry.path));
  }
  wanted.insert(wanted.end(), repositories.begin(), repositories.end());
  std::ranges::sort(wanted);
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  left_out = 0;
  std::vector<GitEntrySnapshot> entries;
  for (const auto& repository : wanted) {
    if (!repository.empty() && (!repository.ends_with('/') || !is_safe_relative_path(repository))) continue;
    if (entries.size() >= kMaxGitEntries) {
      ++left_out;
      continue;
    }
    entries.push_back(read_git_entry(root, repository));
  }
  return entries;
}

std::vector<GitEntryChange> git_entry_changes(const std::vector<GitEntrySnapshot>& before,
                                              const std::vector<GitEntrySnapshot>& after) {
  std::vector<GitEntryChange> changes;
  for (const auto& was : before) {
    // A link or an entry that could not be read was never Git's own folder to the app.
    if (was.entry != "folder" && was.entry != "file") continue;
    const auto now = std::ranges::find(after, was.path, &GitEntrySnapshot::path);
    if (now == after.end()) continue;
    const auto repository = repository_of(was.path);
    const auto where = where_text(repository);
    if (now->entry == "absent") {
      const auto shown = "`" + cut_to_bytes(was.path, 300) + "`";
      changes.push_back({was.path, "git_removed",
                         was.entry == "folder"
                             ? "실행이 " + shown + "을 지웠습니다: 그 이력은 사라졌습니다."
                             : "실행이 " + shown + "을 지웠습니다: " + where + "는 더 이상 저장소로 열리지 않습니다."});
      continue;
    }
    std::optional<std::string> what;
    if (now->entry != was.entry) {
      what = now->entry == "link" ? ".git 심볼릭 링크" : ".git 항목";
    } else if (!now->folder || !was.folder) {
      what = ".git 항목";
    } else if (auto changed = git_folder_change(*was.folder, *now->folder)) {
      what = std::move(changed);
    } else if (!same_identity(was.identity, now->identity)) {
      what = "Git 폴더가 다른 폴더로 바뀜";
    }
    if (!what) continue;
    changes.push_back({was.path, "git_changed",
                       "실행이 " + where + "의 Git 자체 파일을 바꿨습니다(" + *what +
                           "): 그곳에서 Git을 실행하기 전에 살펴보세요."});
  }
  return changes;
}

}  // namespace keldane::night_coordinator::workspace_evidence
