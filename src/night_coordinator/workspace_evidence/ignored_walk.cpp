#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/file_time.hpp"
#include "platform/sha256.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

// Each folder of a walk is held open while its subfolders are walked: deeper than this the walk is
// cut short rather than run out of descriptors. Real trees (pnpm's store, a virtual environment) stay
// far above it.
constexpr std::size_t kMaxDepth = 200;

std::string number(std::int64_t value) { return std::to_string(value); }
std::string number(std::uint64_t value) { return std::to_string(value); }

std::int64_t changed_at(const struct stat& info) { return platform::file_time_nanos(info.st_ctim); }

std::size_t depth_of(std::string_view path) {
  return static_cast<std::size_t>(std::ranges::count(path.substr(0, path.size() - (path.ends_with('/') ? 1 : 0)), '/'));
}

// What one kept folder's print is made of: every entry below it, in the walk's fixed order.
struct Sum {
  platform::Sha256Hasher hasher;
  std::size_t files = 0;
  std::int64_t newest = 0;
  bool whole = true;

  void take(std::string_view path, const struct stat& info) {
    const auto line = std::string(path) + '\0' + number(static_cast<std::uint64_t>(info.st_mode)) + ":" +
                      number(static_cast<std::uint64_t>(info.st_size)) + ":" +
                      number(platform::file_time_nanos(info.st_mtim)) + ":" + number(changed_at(info)) + ":" +
                      number(static_cast<std::uint64_t>(info.st_dev)) + ":" +
                      number(static_cast<std::uint64_t>(info.st_ino)) + "\n";
    hasher.update(line);
    newest = std::max(newest, changed_at(info));
    if (!S_ISDIR(info.st_mode)) ++files;
  }
  std::string print() {
    return "folder:" + (whole ? std::to_string(files) : std::string("?")) + ":" + number(newest) + ":" +
           hasher.finish_hex();
  }
};

struct Entry {
  std::string name;
  struct stat info {};
};

// Walks one folder Git named wholly ignored down to every entry, each folder opened from its parent
// without following a link. node_modules and repositories inside are kept as one path each, with
// a print of their own; their entries count in the outer folder's print as well.
class Walker {
 public:
  Walker(route_facts::WalkBudget& budget, IgnoredFolder& out) : budget_(budget), out_(out) {}

  void walk(int root, const std::string& top) {
    auto held = platform::open_beneath(root, std::string_view(top).substr(0, top.size() - 1),
                                       O_RDONLY | O_DIRECTORY);
    struct stat own {};
    if (!held || ::fstat(held->get(), &own) != 0) {
      cut(top);
      out_.print = "folder:?:0:-";
      return;
    }
    sums_.emplace_back();
    sums_.back().take(".", own);
    // node_modules Git named is kept as one path, as one found deeper is; a repository's working
    // files are the nested listing's.
    const auto name = std::string_view(top).substr(0, top.size() - 1);
    list_files_ = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1) != "node_modules" &&
                  ::faccessat(held->get(), ".git", F_OK, AT_SYMLINK_NOFOLLOW) != 0;
    if (!list_files_) out_.listable = false;
    folder(held->get(), top, 1);
    out_.print = sums_.front().print();
    if (!sums_.front().whole) out_.listable = false;
    std::ranges::stable_sort(out_.paths, {}, [](const auto& path) { return depth_of(path.first); });
    if (out_.paths.size() > kMaxIgnoredPaths + 1) {
      out_.beyond += out_.paths.size() - (kMaxIgnoredPaths + 1);
      out_.paths.resize(kMaxIgnoredPaths + 1);
      out_.listable = false;
    }
  }

  const std::optional<std::string>& cut_at() const { return cut_at_; }

 private:
  void cut(const std::string& path) {
    for (auto& sum : sums_) sum.whole = false;
    out_.listable = false;
    if (!cut_at_) cut_at_ = json::sanitize_utf8(path);
  }

  // The names in the open folder, each looked at where it stands; absent when cut short.
  std::optional<std::vector<Entry>> entries(int fd, const std::string& relative) {
    std::vector<Entry> found;
    const int listed = ::dup(fd);
    DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!dir) {
      if (listed >= 0) ::close(listed);
      return std::nullopt;
    }
    bool in_bound = true;
    while (const auto* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!budget_.take_entry()) {
        in_bound = false;
        break;
      }
      Entry seen{std::string(name), {}};
      // Gone between the listing and the look: as if listed a moment later.
      if (::fstatat(fd, entry->d_name, &seen.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      found.push_back(std::move(seen));
    }
    ::closedir(dir);
    if (!in_bound) {
      cut(relative);
      return std::nullopt;
    }
    std::ranges::sort(found, {}, &Entry::name);
    return found;
  }

  // `relative` ends in "/"; `fd` is it, held open.
  void folder(int fd, const std::string& relative, std::size_t depth) {
    const auto found = entries(fd, relative);
    if (!found) return;
    const bool listed_here = list_files_ && sums_.size() == 1;
    for (const auto& entry : *found) {
      auto path = relative + entry.name;
      for (auto& sum : sums_) sum.take(path, entry.info);
      if (!S_ISDIR(entry.info.st_mode)) {
        if (listed_here) listable(path, entry.info);
        continue;
      }
      subfolder(fd, entry, path + "/", depth + 1, listed_here);
    }
  }

  void subfolder(int parent, const Entry& entry, const std::string& relative, std::size_t depth, bool listed_here) {
    // A repository's own Git folder is the Git entries' to compare; its status is in the print.
    if (entry.name == ".git") return;
    if (depth > kMaxDepth || !budget_.take_folder()) {
      cut(relative);
      return;
    }
    platform::UniqueFd held(::openat(parent, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    // What was opened must be what was looked at: a folder swapped in between is not walked.
    if (!held.valid() || ::fstat(held.get(), &opened) != 0 || opened.st_ino != entry.info.st_ino ||
        opened.st_dev != entry.info.st_dev) {
      cut(relative);
      return;
    }
    // node_modules may hold a million files and a repository's working files are the nested
    // listing's: each is one path of the listing, with a print of everything below it.
    bool kept = listed_here && entry.name == "node_modules";
    if (listed_here && !kept) {
      kept = ::faccessat(held.get(), ".git", F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (kept) {
      sums_.emplace_back();
      sums_.back().take(".", opened);
    }
    folder(held.get(), relative, depth);
    if (!kept) return;
    out_.paths.emplace_back(relative, sums_.back().print());
    if (!sums_.back().whole) out_.listable = false;
    sums_.pop_back();
    if (!json::is_valid_utf8(relative)) out_.listable = false;
  }

  void listable(const std::string& path, const struct stat& info) {
    if (!json::is_valid_utf8(path)) {
      out_.listable = false;
      return;
    }
    out_.paths.emplace_back(path, seen_print(info));
    // Only the shallowest are ever recorded one by one; the rest are kept in the folder's print.
    if (out_.paths.size() > 4 * kMaxIgnoredPaths) {
      std::ranges::stable_sort(out_.paths, {}, [](const auto& kept) { return depth_of(kept.first); });
      out_.beyond += out_.paths.size() - (kMaxIgnoredPaths + 1);
      out_.paths.resize(kMaxIgnoredPaths + 1);
      out_.listable = false;
    }
  }

  route_facts::WalkBudget& budget_;
  IgnoredFolder& out_;
  std::vector<Sum> sums_;  // the folder Git named first, then each kept folder the walk is in
  bool list_files_ = true;
  std::optional<std::string> cut_at_;
};

}  // namespace

std::string seen_print(const struct stat& info) {
  return "seen:" + number(static_cast<std::uint64_t>(info.st_dev)) + ":" +
         number(static_cast<std::uint64_t>(info.st_ino)) + ":" + number(static_cast<std::uint64_t>(info.st_size)) +
         ":" + number(platform::file_time_nanos(info.st_mtim)) + ":" + number(changed_at(info));
}

IgnoredLooks::IgnoredLooks() : budget_(Replaceable<WorkingCopyWalk>::current().ignored_bound()) {}

const IgnoredFolder& IgnoredLooks::folder(int root, const std::string& relative) {
  if (const auto found = folders_.find(relative); found != folders_.end()) return found->second;
  IgnoredFolder& out = folders_[relative];
  Walker walker(budget_, out);
  walker.walk(root, relative);
  if (walker.cut_at()) note_cut(*walker.cut_at());
  return out;
}

std::string IgnoredLooks::print(int root, const std::string& path) {
  if (path.ends_with('/')) {
    // A folder on the way replaced by a link, or gone, reads as that; a folder as all it holds.
    auto place = platform::open_parent_beneath(root, std::string_view(path).substr(0, path.size() - 1));
    if (!place) {
      return place.error().kind == platform::FileErrorKind::SymlinkRefused ? std::string(kBehindLink) : "absent";
    }
    struct stat info {};
    if (::fstatat(place->folder.get(), place->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return "absent";
    if (!S_ISDIR(info.st_mode)) return S_ISLNK(info.st_mode) ? std::string(kBehindLink) : seen_print(info);
    return folder(root, path).print;
  }
  auto place = platform::open_parent_beneath(root, path);
  if (!place) {
    if (place.error().kind == platform::FileErrorKind::SymlinkRefused) return std::string(kBehindLink);
    if (place.error().code == ENOENT || place.error().code == ENOTDIR) return "absent";
    note_cut(json::sanitize_utf8(path));
    return "unreadable";
  }
  struct stat info {};
  if (::fstatat(place->folder.get(), place->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "absent";
    note_cut(json::sanitize_utf8(path));
    return "unreadable";
  }
  if (S_ISDIR(info.st_mode)) return "non-file:folder";
  return seen_print(info);
}

void IgnoredLooks::note_cut(std::string path) {
  if (!cut_) cut_ = std::move(path);
}

std::vector<WorkspaceFileSnapshot> recheck_ignored(int root, const WorkspaceSnapshot& baseline, IgnoredLooks& looks) {
  std::vector<std::string> paths = baseline.ignored_paths;
  for (const auto& file : baseline.ignored_files) paths.push_back(file.path);
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<WorkspaceFileSnapshot> rechecked;
  for (const auto& path : paths) {
    if (is_safe_relative_path(path)) rechecked.push_back({path, "!!", looks.print(root, path)});
  }
  return rechecked;
}

bool cut_short(std::string_view print) { return print.starts_with("folder:?") || print == "unreadable"; }

}  // namespace keldane::night_coordinator::workspace_evidence
