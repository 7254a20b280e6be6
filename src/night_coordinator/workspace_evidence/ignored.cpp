#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/file_time.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

// Folder entries looked at while listing wholly ignored folders; a build folder may hold a million.
constexpr std::size_t kMaxIgnoredWalk = 20'000;

std::int64_t changed_at(const struct stat& info) { return platform::file_time_nanos(info.st_ctim); }

// What a run cannot set back of an ignored file: which file it is, its size and its times. Its bytes
// are not read: an ignored folder may hold gigabytes, and a change of them moves the change time.
std::string seen_print(const struct stat& info) {
  return "seen:" + std::to_string(static_cast<std::uint64_t>(info.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(info.st_ino)) + ":" +
         std::to_string(static_cast<std::uint64_t>(info.st_size)) + ":" +
         std::to_string(platform::file_time_nanos(info.st_mtim)) + ":" + std::to_string(changed_at(info));
}

// A folder kept as one path: how many files it holds ("?" when not all were looked at) and the newest
// change time of what was looked at, the folder's own included.
std::string folder_print(std::optional<std::size_t> files, std::int64_t newest) {
  return "folder:" + (files ? std::to_string(*files) : std::string("?")) + ":" + std::to_string(newest);
}

// The change time of the folder `relative` below `root`, reached through no link; 0 when not seen.
std::int64_t changed_at(int root, std::string_view relative) {
  struct stat info {};
  auto folder = platform::open_beneath(root, relative, O_PATH | O_DIRECTORY);
  return folder && ::fstat(folder->get(), &info) == 0 ? changed_at(info) : 0;
}

// The print of one path below `root`, reached through no link.
std::string print_of(int root, const std::string& path) {
  auto place = platform::open_parent_beneath(root, path);
  if (!place) {
    return place.error().kind == platform::FileErrorKind::SymlinkRefused ? std::string(kBehindLink) : "absent";
  }
  struct stat info {};
  if (::fstatat(place->folder.get(), place->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return "absent";
  if (S_ISDIR(info.st_mode)) return folder_print(std::nullopt, changed_at(info));
  return seen_print(info);
}

struct Entry {
  std::string name;
  struct stat info {};
};

// The entries of the folder `relative` below `root`, each looked at where it stands; absent when the
// folder cannot be opened (a link put in its place included).
std::optional<std::vector<Entry>> entries_in(int root, std::string_view relative, struct stat& own) {
  auto folder = platform::open_beneath(root, relative, O_RDONLY | O_DIRECTORY);
  if (!folder || ::fstat(folder->get(), &own) != 0) return std::nullopt;
  std::vector<Entry> entries;
  const int listed = ::dup(folder->get());
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!dir) {
    if (listed >= 0) ::close(listed);
    return entries;
  }
  while (const auto* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Entry found{std::string(name), {}};
    if (::fstatat(folder->get(), entry->d_name, &found.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(std::move(found));
  }
  ::closedir(dir);
  std::ranges::sort(entries, {}, &Entry::name);
  return entries;
}

class Listing {
 public:
  explicit Listing(std::size_t room) : room_(room) {}

  // Git may name a file on its own and also its wholly ignored folder: each path counts once.
  bool add(std::string path) {
    if (recorded_.contains(path)) return true;
    if (left_out_paths_.contains(path)) return false;
    if (paths_.size() >= room_) {
      leave_out(path);
      left_out_paths_.insert(std::move(path));
      return false;
    }
    recorded_.insert(path);
    paths_.push_back(std::move(path));
    return true;
  }
  bool has(const std::string& path) const { return recorded_.contains(path); }
  bool left_out(const std::string& path) const { return left_out_paths_.contains(path); }
  void leave_out(std::string_view path) {
    if (left_out_++ == 0) first_left_out_ = json::sanitize_utf8(path);
  }
  void widen(std::size_t more) { room_ += more; }
  std::size_t room_left() const { return room_ - std::min(room_, paths_.size()); }
  std::vector<std::string>& paths() { return paths_; }
  std::optional<std::string> warning() const {
    return left_out_warning("무시된 경로", left_out_, first_left_out_);
  }

 private:
  std::size_t room_;
  std::vector<std::string> paths_;
  std::set<std::string> recorded_;
  std::set<std::string> left_out_paths_;
  std::size_t left_out_ = 0;
  std::string first_left_out_;
};

// What the walk found in one folder Git named wholly ignored.
struct Folder {
  std::vector<std::string> paths;  // its files, and its node_modules and repositories as one path each
  bool complete = true;            // every name in it was looked at and can be recorded
};

// The files of the wholly ignored `folders`, shallow ones first across all of them. A folder either
// has every path recorded or is kept as one path of its own, so that its removal is still named;
// the folders whose paths fit are recorded whole, the smallest first, and what room is left goes to
// the others' shallowest paths. Each folder has its place in `listing` already.
void walk_folders(int root, const std::vector<std::string>& folders, Listing& listing,
                  std::map<std::string, std::string>& prints) {
  struct Pending {
    std::string folder;  // ending in "/"
    std::size_t top;     // which of `folders` it lies in
  };
  std::deque<Pending> pending;
  for (std::size_t i = 0; i < folders.size(); ++i) pending.push_back({folders[i], i});
  std::vector<Folder> found(folders.size());
  // Each folder's files counted and its newest change time, all it holds looked at or not.
  std::vector<std::size_t> counted(folders.size(), 0);
  std::vector<bool> walked_whole(folders.size(), true);
  std::vector<std::int64_t> newest(folders.size(), 0);
  std::vector<std::pair<std::size_t, std::string>> shallow_first;
  const auto add = [&](std::size_t top, std::string path) {
    if (listing.has(path)) return;
    if (listing.left_out(path)) {
      found[top].complete = false;
      return;
    }
    found[top].paths.push_back(path);
    shallow_first.emplace_back(top, std::move(path));
  };
  std::size_t looked = 0;
  while (!pending.empty()) {
    auto [folder, top] = std::move(pending.front());
    pending.pop_front();
    const std::string_view name = std::string_view(folder).substr(0, folder.size() - 1);
    const auto base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    // node_modules may hold a million files, and a repository's files are the nested listing's: each
    // is one path here, told by its own change time, which an entry added or removed in it moves.
    const auto kept_whole = [&](std::int64_t changed) {
      walked_whole[top] = false;
      newest[top] = std::max(newest[top], changed);
      // A folder Git named keeps the place it has.
      if (folder == folders[top]) {
        found[top].complete = false;
      } else {
        prints[folder] = folder_print(std::nullopt, changed);
        add(top, folder);
      }
    };
    if (base == "node_modules") {
      kept_whole(changed_at(root, folder));
      continue;
    }
    if (looked >= kMaxIgnoredWalk) {
      listing.leave_out(folder);
      found[top].complete = false;
      walked_whole[top] = false;
      continue;
    }
    struct stat own {};
    const auto entries = entries_in(root, name, own);
    if (!entries) {
      listing.leave_out(folder);
      found[top].complete = false;
      walked_whole[top] = false;
      continue;
    }
    newest[top] = std::max(newest[top], changed_at(own));
    if (std::ranges::binary_search(*entries, std::string(".git"), {}, &Entry::name)) {
      kept_whole(changed_at(own));
      continue;
    }
    for (const auto& entry : *entries) {
      auto path = folder + entry.name;
      if (++looked > kMaxIgnoredWalk || !json::is_valid_utf8(path)) {
        listing.leave_out(path);
        found[top].complete = false;
        walked_whole[top] = false;
        continue;
      }
      newest[top] = std::max(newest[top], changed_at(entry.info));
      if (S_ISDIR(entry.info.st_mode)) {
        pending.push_back({path + "/", top});
      } else {
        ++counted[top];
        prints[path] = seen_print(entry.info);
        add(top, std::move(path));
      }
    }
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    prints[folders[i]] = folder_print(walked_whole[i] ? std::optional(counted[i]) : std::nullopt, newest[i]);
  }
  std::vector<bool> whole(folders.size(), false);
  std::vector<std::size_t> by_size(folders.size());
  for (std::size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
  std::ranges::stable_sort(by_size, {}, [&](std::size_t i) { return found[i].paths.size(); });
  // A folder recorded whole gives its own place back.
  std::size_t room = listing.room_left();
  for (const auto i : by_size) {
    if (!found[i].complete || found[i].paths.size() > room + 1) continue;
    whole[i] = true;
    room = room + 1 - found[i].paths.size();
    listing.widen(1);
    for (auto& path : found[i].paths) listing.add(std::move(path));
  }
  for (auto& [top, path] : shallow_first) {
    if (!whole[top]) listing.add(std::move(path));
  }
  listing.widen(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (!whole[i]) listing.add(folders[i]);
  }
}

}  // namespace

const std::vector<std::string> ignored_listing_args = {"ls-files", "-z", "--others", "--ignored", "--exclude-standard",
                                                       "--directory"};

std::optional<std::string> read_ignored(const std::filesystem::path& root, const Result<std::string>& listed,
                                        WorkspaceSnapshot& snapshot) {
  if (!listed) return "무시된 파일 목록을 읽지 못했습니다: " + listed.error();
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::vector<std::string> refused;
  for (std::size_t start = 0; start < listed->size();) {
    const auto end = std::min(listed->find('\0', start), listed->size());
    std::string path(std::string_view(*listed).substr(start, end - start));
    start = end + 1;
    if (path.empty()) continue;
    if (!json::is_valid_utf8(path) || !is_safe_relative_path(path)) {
      refused.push_back(std::move(path));
      continue;
    }
    (path.ends_with('/') ? folders : files).push_back(std::move(path));
  }
  std::ranges::sort(files);
  std::ranges::sort(folders);
  // Git names a folder's files as well as the folder: they are the folder's, walked with it.
  const std::set<std::string> named(folders.begin(), folders.end());
  std::erase_if(files, [&](const std::string& file) {
    for (auto slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
      if (named.contains(file.substr(0, slash + 1))) return true;
    }
    return false;
  });
  // Git's own files first, then a place for each folder it named, then their files.
  const std::size_t folder_places = std::min(folders.size(), kMaxIgnoredPaths);
  Listing listing(kMaxIgnoredPaths - folder_places);
  for (const auto& path : refused) listing.leave_out(path);
  for (auto& file : files) listing.add(std::move(file));
  for (std::size_t i = folder_places; i < folders.size(); ++i) listing.leave_out(folders[i]);
  folders.resize(folder_places);
  const auto held = open_root(root);
  std::map<std::string, std::string> prints;
  walk_folders(held.get(), folders, listing, prints);
  std::ranges::sort(listing.paths());
  snapshot.ignored_paths = std::move(listing.paths());
  snapshot.ignored_files.clear();
  for (const auto& path : snapshot.ignored_paths) {
    const auto found = prints.find(path);
    snapshot.ignored_files.push_back({path, "!!", found != prints.end() ? found->second : print_of(held.get(), path)});
  }
  return listing.warning();
}

std::vector<std::string> names_in(int root, std::string_view relative) {
  std::vector<std::string> names;
  auto folder = platform::open_beneath(root, relative, O_RDONLY | O_DIRECTORY);
  if (!folder) return names;
  DIR* dir = ::fdopendir(folder->get());
  if (!dir) return names;
  folder->release();  // closedir closes it
  while (const auto* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::ranges::sort(names);
  return names;
}

}  // namespace keldane::night_coordinator::workspace_evidence
