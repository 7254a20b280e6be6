#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/file_time.hpp"
#include "route_facts/workspace_git.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

// The bytes hashed over every nested repository; past them a file is compared by size and
// modification time.
constexpr std::uint64_t kMaxNestedHashedBytes = 64 * 1024 * 1024;

// The working trees the layout found, relative and ending in "/"; one inside another is walked
// with it.
std::vector<std::string> outermost(const route_facts::WorkspaceGit& layout, const std::filesystem::path& root) {
  std::vector<std::string> found;
  for (const auto& tree : layout.nested_trees) {
    auto relative = tree.lexically_relative(root).string();
    if (is_safe_relative_path(relative)) found.push_back(relative + "/");
  }
  std::ranges::sort(found);
  std::vector<std::string> outer;
  for (const auto& path : found) {
    if (outer.empty() || !path.starts_with(outer.back())) outer.push_back(path);
  }
  return outer;
}

class Lister {
 public:
  Lister(const std::filesystem::path& root, route_facts::WalkBudget& budget)
      : held_(open_root(root)), budget_(budget) {}

  // The files the baseline held, wherever their repository went: a change to them is never pushed
  // out by new files, and a repository renamed away or left out of the layout does not hide them.
  void again(std::span<const WorkspaceFileSnapshot> baseline) {
    for (const auto& file : baseline) {
      if (!is_safe_relative_path(file.path) || listed_.contains(file.path)) continue;
      // Looked at through no link: what the baseline held behind a folder now a link is not read.
      auto place = platform::open_parent_beneath(held_.get(), file.path);
      if (!place && place.error().kind == platform::FileErrorKind::SymlinkRefused) {
        add(file.path, std::string(kBehindLink));
        continue;
      }
      struct stat info {};
      // A path gone is named from the baseline as deleted, not listed.
      if (!place || ::fstatat(place->folder.get(), place->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!place ? place.error().code == ENOENT || place.error().code == ENOTDIR : errno == ENOENT || errno == ENOTDIR) {
          continue;
        }
        add(file.path, "unreadable");
        continue;
      }
      add(file.path, print(file.path, info));
    }
  }

  // Depth first in name order, so that the same files fall inside the bounds each time.
  void walk(const std::string& repository) {
    std::vector<std::string> pending = {repository.substr(0, repository.size() - 1)};
    while (!pending.empty()) {
      const auto folder = std::move(pending.back());
      pending.pop_back();
      if (!budget_.take_folder()) {
        leave_out(folder + "/");
        continue;
      }
      std::vector<std::string> folders;
      for (const auto& name : names_in(held_.get(), folder)) {
        const auto path = folder + "/" + name;
        if (!budget_.take_entry()) {
          leave_out(path);
          continue;
        }
        struct stat info {};
        auto place = platform::open_parent_beneath(held_.get(), path);
        if (!place || ::fstatat(place->folder.get(), place->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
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
        if (listed_.contains(path)) continue;
        if (listing_.files.size() >= kMaxPaths) {
          leave_out(path);
          continue;
        }
        add(path, print(path, info));
      }
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) pending.push_back(std::move(*it));
    }
  }

  NestedListing take() {
    std::ranges::sort(listing_.files, {}, &WorkspaceFileSnapshot::path);
    return std::move(listing_);
  }

 private:
  std::string print(const std::string& path, const struct stat& info) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (S_ISREG(info.st_mode) && size > hash_budget_) return oversize_print(info);
    auto print = fingerprint(held_.get(), path);
    if (S_ISREG(info.st_mode) && !print.starts_with("oversize:")) hash_budget_ -= size;
    return print;
  }

  void add(const std::string& path, std::string print) {
    if (print.starts_with("oversize:")) ++listing_.oversize;
    listed_.insert(path);
    listing_.files.push_back({path, "nested", std::move(print)});
  }

  void leave_out(const std::string& path) {
    ++listing_.left_out;
    if (listing_.first_left_out.empty()) listing_.first_left_out = path;
  }

  platform::UniqueFd held_;
  route_facts::WalkBudget& budget_;
  NestedListing listing_;
  std::set<std::string> listed_;
  std::uint64_t hash_budget_ = kMaxNestedHashedBytes;
};

}  // namespace

NestedListing read_nested(const std::filesystem::path& root, const route_facts::WorkspaceGit& layout,
                          route_facts::WalkBudget& budget, const WorkspaceSnapshot* baseline) {
  Lister lister(root, budget);
  if (baseline) lister.again(baseline->nested_files);
  for (const auto& repository : outermost(layout, root)) lister.walk(repository);
  auto listing = lister.take();
  for (const auto& tree : layout.nested_trees) {
    const auto relative = tree.lexically_relative(root).string();
    if (is_safe_relative_path(relative)) listing.repositories.push_back(relative + "/");
  }
  if (budget.met()) {
    listing.incomplete = "작업공간 확인이 " + budget.met_text() + " 상한에 닿아 중첩 저장소를 모두 읽지 못했습니다.";
  }
  return listing;
}

void note_next_start_refusal(std::string_view workspace, const route_facts::WorkspaceGit* layout,
                             WorkspaceSnapshot& snapshot) {
  std::error_code error;
  const auto folder = std::filesystem::canonical(std::filesystem::path(std::string(workspace)), error);
  if (error) return;
  const auto blocked = layout ? layout->blocked : route_facts::workspace_git(folder).blocked;
  if (!blocked) return;
  // First, so that the bound on the warning never cuts it.
  const auto refusal = "이 작업공간에서는 다음 항목을 시작할 수 없습니다: " + *blocked;
  snapshot.warning = cut_to_bytes(*join_warnings(refusal, snapshot.warning), 2000);
}

}  // namespace keldane::night_coordinator::workspace_evidence
