#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "platform/file_time.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

// Bounds of one walk over every nested repository: the folder entries looked at, and the bytes
// hashed (past them a file is compared by size and modification time).
constexpr std::size_t kMaxNestedEntries = 5000;
constexpr std::uint64_t kMaxNestedHashedBytes = 64 * 1024 * 1024;
constexpr std::uint64_t kMaxModulesBytes = 64 * 1024;

// A folder reached through no symbolic link, so the walk stays inside the working copy, holding a
// `.git` entry.
bool has_git_entry(const std::filesystem::path& folder) {
  std::error_code error;
  const auto real = std::filesystem::canonical(folder, error);
  struct stat info {};
  auto normal = folder.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  return !error && real == normal && ::lstat(folder.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode) && ::lstat((folder / ".git").c_str(), &info) == 0;
}

// .gitmodules as the working copy holds it, bounded; not followed if a link, not waited on if a pipe.
std::string modules_text(const std::filesystem::path& path) {
  return platform::read_file_capped(path.string(), kMaxModulesBytes, platform::FollowSymlinks::No).value_or("");
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const auto* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::ranges::sort(names);
  return names;
}

}  // namespace

std::vector<std::string> nested_repositories(const std::filesystem::path& root,
                                             const std::vector<std::string>& untracked_folders) {
  std::vector<std::string> found;
  for (const auto& folder : untracked_folders) {
    if (is_safe_relative_path(folder) && has_git_entry(root / folder)) found.push_back(folder);
  }
  // Submodules: Git is kept out of them, so their paths come from the app's own reading of .gitmodules.
  const auto modules = modules_text(root / ".gitmodules");
  std::istringstream in(modules);
  for (std::string line; std::getline(in, line);) {
    const std::string_view text = platform::trim_white_space(line);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || platform::trim_white_space(text.substr(0, equals)) != "path") continue;
    std::string path(platform::trim_white_space(text.substr(equals + 1)));
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    while (path.ends_with('/')) path.pop_back();
    if (is_safe_relative_path(path) && json::is_valid_utf8(path) && has_git_entry(root / path)) found.push_back(path);
  }
  for (auto& path : found) {
    if (!path.ends_with('/')) path += '/';
  }
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  // A repository inside another is walked with it.
  std::vector<std::string> outermost;
  for (const auto& path : found) {
    if (outermost.empty() || !path.starts_with(outermost.back())) outermost.push_back(path);
  }
  return outermost;
}

NestedListing read_nested(const std::filesystem::path& root, const std::vector<std::string>& repositories) {
  NestedListing listing;
  std::uint64_t hash_budget = kMaxNestedHashedBytes;
  std::size_t entries = 0;
  const auto leave_out = [&](const std::string& path) {
    ++listing.left_out;
    if (listing.first_left_out.empty()) listing.first_left_out = path;
  };
  for (const auto& repository : repositories) {
    // Depth first in name order, so that the same files fall inside the bounds each time.
    std::vector<std::string> pending = {repository.substr(0, repository.size() - 1)};
    while (!pending.empty()) {
      const auto folder = std::move(pending.back());
      pending.pop_back();
      auto names = names_in(root / folder);
      std::vector<std::string> folders;
      for (const auto& name : names) {
        const auto path = folder + "/" + name;
        if (++entries > kMaxNestedEntries) {
          leave_out(path);
          continue;
        }
        struct stat info {};
        if (::lstat((root / path).c_str(), &info) != 0) continue;
        // The repositories' own Git folders are not working files; node_modules is rebuilt, not written.
        if (name == ".git") continue;
        if (S_ISDIR(info.st_mode) && name == "node_modules") {
          leave_out(path + "/");
          continue;
        }
        if (!json::is_valid_utf8(path)) {
          leave_out(json::sanitize_utf8(path));
          continue;
        }
        if (S_ISDIR(info.st_mode)) {
          folders.push_back(path);
          continue;
        }
        if (listing.files.size() >= kMaxPaths) {
          leave_out(path);
          continue;
        }
        std::string print;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (S_ISREG(info.st_mode) && size > hash_budget) {
          const std::int64_t nanos = std::max<std::int64_t>(0, platform::file_time_nanos(info.st_mtim));
          print = "oversize:" + std::to_string(size) + ":" + std::to_string(nanos);
        } else {
          print = fingerprint(root / path);
          if (S_ISREG(info.st_mode) && !print.starts_with("oversize:")) hash_budget -= size;
        }
        if (print.starts_with("oversize:")) ++listing.oversize;
        listing.files.push_back({path, "nested", std::move(print)});
      }
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) pending.push_back(std::move(*it));
    }
  }
  std::ranges::sort(listing.files, {}, &WorkspaceFileSnapshot::path);
  return listing;
}

}  // namespace keldane::night_coordinator::workspace_evidence
