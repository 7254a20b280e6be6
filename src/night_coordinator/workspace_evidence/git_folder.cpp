#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "night_coordinator/workspace_evidence/settings_record.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "route_facts/git_settings.hpp"
#include "sources/workspace_identity.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

constexpr std::uint64_t kMaxSettingsBytes = 1024 * 1024;
// The repository's chain of includes and the user's, each bounded where it is followed.
constexpr std::size_t kMaxSettingsFiles = 128;

std::string shown(const std::filesystem::path& path) { return json::sanitize_utf8(path.native()); }

// What Git reads at `path`, through links.
std::string settings_fingerprint_followed(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? "absent" : "unreadable";
  if (!S_ISREG(info.st_mode)) return "non-file:" + std::to_string(static_cast<std::uint64_t>(info.st_size));
  auto content = platform::read_file_capped(path.string(), kMaxSettingsBytes, platform::FollowSymlinks::Yes);
  if (!content) return "unreadable";
  // An empty file holds no settings, as no file does. Claude Code's sandbox leaves empty placeholders
  // (config.worktree) for the paths it guards, so this keeps every such run's evidence readable.
  if (content->empty()) return "absent";
  return platform::sha256_hex(*content);
}

}  // namespace

// The content of a settings file as Git reads it, through symbolic links; a link with where it leads.
std::string settings_fingerprint(const std::filesystem::path& path) {
  struct stat info {};
  // A link is also where it leads: a folder link pointed at another folder shows the same folder
  // size, and what Git reads there is another file.
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(path, error);
    if (error) return "unreadable";
    const auto followed = settings_fingerprint_followed(path);
    if (followed == "unreadable") return followed;
    return "link:" + platform::sha256_hex(target.native()) + ":" + followed;
  }
  return settings_fingerprint_followed(path);
}

Result<std::optional<FoundGitFolder>> find_git_folder(const std::filesystem::path& folder) {
  const auto entry = workspace_identity::find_git_entry(folder);
  if (!entry) return std::optional<FoundGitFolder>();
  // Sandboxes guard a link's target, not the link: what it points at may have been swapped.
  if (entry->kind == workspace_identity::GitEntry::Kind::link) {
    return fail("작업공간의 .git이 심볼릭 링크라 Git을 실행하지 않았습니다.");
  }
  FoundGitFolder found;
  found.root = entry->top;
  found.git_dir = entry->git_dir;
  found.record.entry = entry->kind == workspace_identity::GitEntry::Kind::folder ? "folder" : "file";
  if (!entry->pointer.empty()) found.record.pointer = cut_to_bytes(shown(entry->pointer), 4096);
  found.record.git_dir = shown(entry->git_dir);
  found.record.common_dir = shown(entry->common_dir);
  return std::optional<FoundGitFolder>(std::move(found));
}

Status read_git_settings(FoundGitFolder& found) {
  // Every file Git could read, whatever an include's condition says now.
  const auto files = KELDANE_TRY(route_facts::git_settings_files(found.root));
  if (files.size() > kMaxSettingsFiles) return fail("Git 설정 파일이 너무 많이 이어져 있어 Git을 실행하지 않았습니다.");
  found.record.settings.clear();
  for (const auto& path : files) {
    const auto name = shown(path);
    auto print = settings_fingerprint(path);
    if (print == "unreadable") return fail("Git 설정 파일을 읽지 못해 Git을 실행하지 않았습니다: " + cut_to_bytes(name, 300));
    found.record.settings.push_back({name, std::move(print)});
  }
  return {};
}

std::optional<std::string> git_folder_change(const GitFolderSnapshot& before, const GitFolderSnapshot& now) {
  if (before.entry != now.entry || before.pointer != now.pointer) return std::string(".git 항목");
  if (before.git_dir != now.git_dir) return std::string("Git 폴더 위치");
  if (before.common_dir != now.common_dir) return std::string("공용 Git 폴더 위치");
  for (const auto& file : now.settings) {
    const auto was = std::ranges::find(before.settings, file.path, &GitSettingsFileSnapshot::path);
    if (was == before.settings.end() || was->fingerprint != file.fingerprint) return cut_to_bytes(file.path, 300);
  }
  for (const auto& file : before.settings) {
    if (std::ranges::find(now.settings, file.path, &GitSettingsFileSnapshot::path) == now.settings.end()) {
      return cut_to_bytes(file.path, 300);
    }
  }
  return std::nullopt;
}

}  // namespace keldane::night_coordinator::workspace_evidence
