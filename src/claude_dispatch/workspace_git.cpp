#include "claude_dispatch/workspace_git.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace keldane::claude_dispatch {

namespace {

// A pointer file holds one path; Git writes nothing longer.
constexpr std::size_t kMaxPointerBytes = 4096;
constexpr std::string_view kGitDirPrefix = "gitdir: ";

// The file's text without its line ends, as Git reads ".git" and "commondir".
std::optional<std::string> read_pointer(const std::filesystem::path& file) {
  auto text = platform::read_file_capped(file.string(), kMaxPointerBytes, platform::FollowSymlinks::Yes);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return std::move(*text);
}

std::optional<std::filesystem::path> real_folder(const std::filesystem::path& path) {
  std::error_code error;
  auto real = std::filesystem::canonical(path, error);
  if (error || !std::filesystem::is_directory(real, error)) return std::nullopt;
  return real;
}

// The folder ".git" is or names; a relative name is read from the workspace, as Git does.
std::optional<std::filesystem::path> git_dir(const std::filesystem::path& workspace,
                                             const std::filesystem::path& entry) {
  std::error_code error;
  if (std::filesystem::is_directory(entry, error)) return real_folder(entry);
  const auto pointer = read_pointer(entry);
  if (!pointer || !pointer->starts_with(kGitDirPrefix)) return std::nullopt;
  return real_folder(workspace / pointer->substr(kGitDirPrefix.size()));
}

}  // namespace

std::vector<std::filesystem::path> git_paths(const std::filesystem::path& workspace) {
  const auto entry = workspace / ".git";
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(entry, error))) return {};
  std::vector<std::filesystem::path> paths = {entry};
  auto add = [&paths](const std::filesystem::path& path) {
    if (std::ranges::find(paths, path) == paths.end()) paths.push_back(path);
  };
  const auto dir = git_dir(workspace, entry);
  if (!dir) return paths;
  add(*dir);
  // A linked worktree keeps its index and HEAD in its own folder, and the refs and objects in the
  // common one; "commondir" names it, relative to the worktree's folder.
  if (const auto common = read_pointer(*dir / "commondir")) {
    if (const auto folder = real_folder(*dir / *common)) add(*folder);
  }
  return paths;
}

}  // namespace keldane::claude_dispatch
