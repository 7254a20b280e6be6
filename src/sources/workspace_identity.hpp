#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Tells whether two folders are the same working copy: the same Git working tree, or, outside Git,
// the same real folder.
namespace keldane::workspace_identity {

// "worktree:" and the resolved top-level folder of the Git working tree holding the folder, or the
// resolved folder itself when there is none. Absent when the path is not an existing folder.
// Runs no Git: a folder may sit in a working copy an agent wrote, and Git would read its settings.
std::optional<std::string> key(std::string_view path);

// The `.git` entry nearest above a folder, found the way Git looks for it, without running Git.
struct GitEntry {
  enum class Kind { folder, file, link };
  std::filesystem::path top;         // the folder holding the entry
  Kind kind = Kind::folder;
  std::filesystem::path git_dir;     // resolved
  std::filesystem::path common_dir;  // resolved; the Git folder itself unless it names another
  std::string pointer;               // what a `.git` file says, up to its end of line
};

// The working tree's entry for `folder` (resolved, existing); absent when Git would find no working
// tree there: none above it on the same file system, a bare repository, or an entry Git refuses.
std::optional<GitEntry> find_git_entry(const std::filesystem::path& folder);

}  // namespace keldane::workspace_identity
