#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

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
  // Left out after those named, whose first was named already.
  void leave_out_more(std::size_t count) { left_out_ += count; }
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

// The files of the wholly ignored `folders`, each walked down to every entry. A folder either has
// every path recorded or is kept as one path of its own, whose print stands for all it holds; the
// folders whose paths fit are recorded whole, the smallest first, and what room is left goes to the
// others' shallowest paths. Each folder has its place in `listing` already.
void walk_folders(int root, const std::vector<std::string>& folders, Listing& listing, IgnoredLooks& looks,
                  std::map<std::string, std::string>& prints) {
  struct Found {
    std::vector<std::string> paths;
    bool complete = true;
  };
  std::vector<Found> found(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& walked = looks.folder(root, folders[i]);
    prints[folders[i]] = walked.print;
    found[i].complete = walked.listable;
    for (const auto& [path, print] : walked.paths) {
      if (listing.has(path)) continue;
      prints[path] = print;
      found[i].paths.push_back(path);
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
  // Shallow ones first across all the others; those left out are still in their folder's print.
  std::vector<std::pair<std::size_t, std::string>> shallow_first;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (whole[i]) continue;
    for (auto& path : found[i].paths) {
      const auto depth = static_cast<std::size_t>(std::ranges::count(std::string_view(path).substr(0, path.size() - 1), '/'));
      shallow_first.emplace_back(depth, std::move(path));
    }
  }
  std::ranges::stable_sort(shallow_first, {}, &std::pair<std::size_t, std::string>::first);
  for (auto& [depth, path] : shallow_first) listing.add(std::move(path));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (!whole[i]) listing.leave_out_more(looks.folder(root, folders[i]).beyond);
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
                                        WorkspaceSnapshot& snapshot, IgnoredLooks& looks) {
  if (!listed) {
    // Nothing ignored was looked at: the whole working copy is unseen.
    snapshot.ignored_unseen.emplace(1, '.');
    std::string why = "무시된 파일 목록을 읽지 못했습니다: ";
    return why.append(listed.error());
  }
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
  // What is left out here is in no folder's print: a change there is not known.
  const auto unseen = [&](const std::string& path) { looks.note_cut(json::sanitize_utf8(path)); };
  for (const auto& path : refused) {
    listing.leave_out(path);
    unseen(path);
  }
  for (auto& file : files) {
    const auto named = file;
    if (!listing.add(std::move(file))) unseen(named);
  }
  for (std::size_t i = folder_places; i < folders.size(); ++i) {
    listing.leave_out(folders[i]);
    unseen(folders[i]);
  }
  folders.resize(folder_places);
  const auto held = open_root(root);
  std::map<std::string, std::string> prints;
  walk_folders(held.get(), folders, listing, looks, prints);
  std::ranges::sort(listing.paths());
  snapshot.ignored_paths = std::move(listing.paths());
  snapshot.ignored_files.clear();
  for (const auto& path : snapshot.ignored_paths) {
    const auto found = prints.find(path);
    snapshot.ignored_files.push_back({path, "!!", found != prints.end() ? found->second : looks.print(held.get(), path)});
  }
  if (looks.cut()) snapshot.ignored_unseen = cut_to_bytes(*looks.cut(), 4096);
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
