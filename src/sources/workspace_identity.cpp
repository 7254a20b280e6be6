#include "sources/workspace_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>

#include "platform/files.hpp"
#include "platform/unicode.hpp"

namespace keldane::workspace_identity {

namespace {

constexpr std::size_t kMaxPointerBytes = 4096;

// The canonical folder a path names; absent when it cannot be resolved or is not a folder.
std::optional<std::filesystem::path> resolved_folder(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  if (!std::filesystem::is_directory(resolved, error) || error) return std::nullopt;
  return resolved;
}

// A short regular file's text; a pipe put in its place cannot hold us.
std::optional<std::string> small_file(const std::filesystem::path& path) {
  auto text = platform::read_file_capped(path.string(), kMaxPointerBytes, platform::FollowSymlinks::Yes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string without_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// HEAD names a branch or a commit.
bool head_is_valid(const std::filesystem::path& head) {
  struct stat info {};
  if (::lstat(head.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) return true;
  const auto text = small_file(head);
  if (!text) return false;
  const auto line = without_line_end(*text);
  if (line.starts_with("ref:")) return true;
  return line.size() >= 40 && line.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The folder holding objects and refs for a Git folder; absent when `path` is not a Git folder
// (Git's own test: a HEAD, and objects and refs in the common folder).
std::optional<std::filesystem::path> common_dir_of(const std::filesystem::path& path) {
  if (!is_folder(path) || !head_is_valid(path / "HEAD")) return std::nullopt;
  std::filesystem::path common = path;
  struct stat info {};
  if (::lstat((path / "commondir").c_str(), &info) == 0) {
    const auto text = small_file(path / "commondir");
    if (!text) return std::nullopt;
    const std::filesystem::path named(without_line_end(*text));
    common = named.is_absolute() ? named : path / named;
  }
  if (!is_folder(common / "objects") || !is_folder(common / "refs")) return std::nullopt;
  return resolved_folder(common);
}

std::optional<GitEntry> entry_at(const std::filesystem::path& top, const struct stat& info) {
  const auto dot_git = top / ".git";
  GitEntry entry;
  entry.top = top;
  entry.kind = S_ISLNK(info.st_mode) ? GitEntry::Kind::link
               : S_ISDIR(info.st_mode) ? GitEntry::Kind::folder
                                       : GitEntry::Kind::file;
  std::filesystem::path git_dir = dot_git;
  if (!is_folder(dot_git)) {
    const auto text = small_file(dot_git);
    if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
    entry.pointer = without_line_end(*text);
    const std::filesystem::path named(entry.pointer.substr(8));
    git_dir = named.is_absolute() ? named : top / named;
  }
  const auto common = common_dir_of(git_dir);
  const auto resolved = resolved_folder(git_dir);
  if (!common || !resolved) return std::nullopt;
  entry.git_dir = *resolved;
  entry.common_dir = *common;
  return entry;
}

}  // namespace

std::optional<GitEntry> find_git_entry(const std::filesystem::path& folder) {
  struct stat start {};
  if (::stat(folder.c_str(), &start) != 0) return std::nullopt;
  for (auto dir = folder;; dir = dir.parent_path()) {
    struct stat at {};
    if (::stat(dir.c_str(), &at) != 0 || at.st_dev != start.st_dev) return std::nullopt;
    struct stat info {};
    if (::lstat((dir / ".git").c_str(), &info) == 0) {
      // Git stops at the first entry it takes for a repository and refuses a broken pointer.
      if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return entry_at(dir, info);
      if (S_ISDIR(info.st_mode) && common_dir_of(dir / ".git")) return entry_at(dir, info);
    }
    // A bare repository, or a folder inside a Git folder: no working tree.
    if (common_dir_of(dir)) return std::nullopt;
    if (dir == dir.root_path() || dir == dir.parent_path()) return std::nullopt;
  }
}

std::optional<std::string> key(std::string_view path) {
  auto trimmed = platform::trim_white_space(path);
  if (trimmed.empty()) return std::nullopt;
  auto folder = resolved_folder(std::filesystem::path(std::string(trimmed)));
  if (!folder) return std::nullopt;
  const auto entry = find_git_entry(*folder);
  return "worktree:" + platform::clean_utf8((entry ? entry->top : *folder).string());
}

}  // namespace keldane::workspace_identity
