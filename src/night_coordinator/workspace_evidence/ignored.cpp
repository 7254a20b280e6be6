#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <set>

#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

// Folder entries looked at while listing wholly ignored folders; a build folder may hold a million.
constexpr std::size_t kMaxIgnoredWalk = 20'000;

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool has_entry(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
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
void walk_folders(const std::filesystem::path& root, const std::vector<std::string>& folders, Listing& listing) {
  struct Pending {
    std::string folder;  // ending in "/"
    std::size_t top;     // which of `folders` it lies in
  };
  std::deque<Pending> pending;
  for (std::size_t i = 0; i < folders.size(); ++i) pending.push_back({folders[i], i});
  std::vector<Folder> found(folders.size());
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
    // node_modules is rebuilt, not written, and a repository's files are the nested listing's: each
    // is one path here.
    if (base == "node_modules" || has_entry(root / folder / ".git")) {
      // A folder Git named keeps the place it has.
      if (folder == folders[top]) {
        found[top].complete = false;
      } else {
        add(top, folder);
      }
      continue;
    }
    if (looked >= kMaxIgnoredWalk) {
      listing.leave_out(folder);
      found[top].complete = false;
      continue;
    }
    for (const auto& entry : names_in(root / folder)) {
      auto path = folder + entry;
      if (++looked > kMaxIgnoredWalk || !json::is_valid_utf8(path)) {
        listing.leave_out(path);
        found[top].complete = false;
        continue;
      }
      if (is_folder(root / path)) {
        pending.push_back({path + "/", top});
      } else {
        add(top, std::move(path));
      }
    }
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
  walk_folders(root, folders, listing);
  std::ranges::sort(listing.paths());
  snapshot.ignored_paths = std::move(listing.paths());
  return listing.warning();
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

}  // namespace keldane::night_coordinator::workspace_evidence
