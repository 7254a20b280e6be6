#include "route_facts/workspace_git.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "route_facts/local_facts.hpp"
#include "platform/unicode.hpp"
#include "route_facts/git_settings.hpp"

namespace keldane::route_facts {

namespace {

// A pointer file holds one path; Git writes nothing longer.
constexpr std::size_t kMaxPointerBytes = 4096;
// An index of a few hundred thousand files; past this the submodules are not known.
constexpr std::size_t kMaxIndexBytes = 256 * 1024 * 1024;
// A path in a reason is cut here: a run can make one as long as the system allows.
constexpr std::size_t kMaxShownBytes = 512;
constexpr std::string_view kGitDirPrefix = "gitdir: ";

std::string shown(const std::filesystem::path& path) {
  const auto& text = path.native();
  if (text.size() <= kMaxShownBytes) return text;
  return platform::cut_to_bytes(text, kMaxShownBytes) + "…";
}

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

// The folder a ".git" entry is or names; a relative name is read from the folder holding the
// entry, as Git does.
std::optional<std::filesystem::path> git_dir(const std::filesystem::path& entry) {
  std::error_code error;
  if (std::filesystem::is_directory(entry, error)) return real_folder(entry);
  const auto pointer = read_pointer(entry);
  if (!pointer || !pointer->starts_with(kGitDirPrefix)) return std::nullopt;
  return real_folder(entry.parent_path() / pointer->substr(kGitDirPrefix.size()));
}

// What Git asks of a folder before it takes it for a repository: a HEAD naming a ref or a commit,
// and the objects and refs of its common folder.
bool is_git_folder(const std::filesystem::path& dir, const std::filesystem::path& common) {
  const auto head = read_pointer(dir / "HEAD");
  if (!head) return false;
  const bool commit = (head->size() == 40 || head->size() == 64) &&
                      head->find_first_not_of("0123456789abcdef") == std::string::npos;
  std::error_code error;
  return (head->starts_with("ref:") || commit) && std::filesystem::is_directory(common / "objects", error) &&
         std::filesystem::is_directory(common / "refs", error);
}

bool is_link(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
}

bool is_directory_here(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
}

bool exists_here(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// A gitlink path as the index holds it, if it names a place inside the working tree.
bool plain_relative(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// The first symbolic link on the way from `tree` down `relative`, if any; the way ends where
// nothing stands yet.
std::optional<std::filesystem::path> link_on_the_way(const std::filesystem::path& tree, std::string_view relative) {
  std::filesystem::path at = tree;
  for (const auto& part : std::filesystem::path(relative)) {
    at /= part;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) return at;
  }
  return std::nullopt;
}

// Path order (component by component, as std::filesystem::path compares) from the bytes alone: a
// separator sorts before any byte a name can hold. The path's own comparison takes each component
// apart, which a layout of thousands of deep entries turns into seconds outside any bound.
struct PathOrder {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    const std::string_view x = a.native();
    const std::string_view y = b.native();
    const auto [at_x, at_y] = std::ranges::mismatch(x, y);
    if (at_x == x.end() || at_y == y.end()) return at_x == x.end() && at_y != y.end();
    const auto rank = [](char c) { return c == '/' ? -1 : static_cast<int>(static_cast<unsigned char>(c)); };
    return rank(*at_x) < rank(*at_y);
  }
};

using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folder_id(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

class Finder {
 public:
  Finder(const std::filesystem::path& workspace, WalkBudget& budget) : workspace_(workspace), budget_(budget) {}

  WorkspaceGit find() {
    const auto top = workspace_ / ".git";
    if (!exists_here(top)) {
      add_user_settings();
      return std::move(out_);
    }
    pending_.push_back(top);
    walk();
    // Each entry may lead to more through its index: submodules not yet in place, and theirs;
    // each entry and each of those takes from the bound. What was found is held even when the
    // layout is not known, though nothing runs then: past the bound, as the bare entry.
    while (!pending_.empty()) {
      const auto entry = pending_.front();
      pending_.pop_front();
      if (groups_.contains(entry)) continue;
      if (!budget_.take_entry()) {
        block_at_bound();
        groups_[entry] = {entry};
        continue;
      }
      groups_[entry] = group_of(entry, entry == top);
    }
    emit(top);
    for (const auto& [entry, group] : groups_) {
      if (entry == top) continue;
      emit(entry);
      struct stat info {};
      const auto tree = entry.parent_path();
      if (::lstat(tree.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) out_.nested_trees.push_back(tree);
    }
    std::ranges::sort(out_.nested_trees, PathOrder{});
    add_user_settings();
    return std::move(out_);
  }

 private:
  void block(std::string reason) {
    if (!out_.blocked) out_.blocked = std::move(reason);
  }

  // The user's own settings may include files of the workspace: the user's next Git reads them in
  // every repository.
  void add_user_settings() {
    auto files = user_settings_files_in(workspace_);
    if (!files) return block("Git 설정 파일을 확인하지 못해 보호할 수 없습니다: " + files.error());
    for (auto& file : *files) {
      if (emitted_.insert(file).second) out_.read_only.push_back(std::move(file));
    }
  }

  void block_at_bound() {
    block("작업공간 확인이 " + budget_.met_text() +
          " 상한에 닿아 안의 Git 저장소를 모두 확인하지 못했습니다. 하위 Git 폴더를 보호할 수 없어 실행하지 않습니다.");
  }

  // Breadth first, never through a link, never into a ".git" entry, each folder once however it
  // is reached; every ".git" found is pending.
  void walk() {
    std::deque<std::filesystem::path> folders = {workspace_};
    std::set<FolderId> seen;
    while (!folders.empty()) {
      const auto folder = std::move(folders.front());
      folders.pop_front();
      const auto id = folder_id(folder);
      if (id && !seen.insert(*id).second) continue;
      if (!budget_.take_folder()) return block_at_bound();
      std::error_code error;
      std::filesystem::directory_iterator it(folder, error);
      std::vector<std::filesystem::path> children;
      for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (!budget_.take_entry()) return block_at_bound();
        const auto& path = it->path();
        if (path.filename() == ".git") {
          if (folder != workspace_) pending_.push_back(path);
          continue;
        }
        std::error_code type_error;
        if (it->is_directory(type_error) && !it->is_symlink(type_error)) children.push_back(path);
      }
      if (error == std::errc::filename_too_long) {
        return block("작업공간 폴더의 경로가 너무 길어 안의 Git 저장소를 모두 확인하지 못했습니다: " + shown(folder));
      }
      if (error) return block("작업공간 폴더를 읽지 못해 안의 Git 저장소를 확인하지 못했습니다: " + shown(folder));
      std::ranges::sort(children, PathOrder{});
      folders.insert(folders.end(), children.begin(), children.end());
    }
  }

  // The entry, the folder it leads to, that one's common folder and the settings files Git reads
  // there; the gitlinks of its index become pending entries, once for each Git folder however many
  // entries lead to it.
  std::vector<std::filesystem::path> group_of(const std::filesystem::path& entry, bool top) {
    std::vector<std::filesystem::path> group = {entry};
    if (is_link(entry)) {
      // The sandbox holds what a link leads to, not the link: the run could point it elsewhere.
      block("작업공간의 Git 항목이 심볼릭 링크라 보호할 수 없습니다: " + shown(entry));
      return group;
    }
    const auto dir = git_dir(entry);
    if (!dir) {
      // A submodule's place with no entry yet is no repository yet; a pointer to nothing is refused.
      if (top || (exists_here(entry) && !is_directory_here(entry))) block_not_a_repository(entry);
      return group;
    }
    group.push_back(*dir);
    // A linked worktree keeps its index and HEAD in its own folder, and the refs and objects in
    // the common one; "commondir" names it, relative to the worktree's folder.
    std::filesystem::path common = *dir;
    if (const auto named = read_pointer(*dir / "commondir")) {
      if (const auto folder = real_folder(*dir / *named)) {
        group.push_back(*folder);
        common = *folder;
      }
    }
    // A pointer, at the top or inside, must lead to a Git folder, and not to its own working tree
    // or one around it ("gitdir: .", "gitdir: /proc/self/cwd"), where Git's own files would be the
    // run's working files.
    const bool git_folder = is_git_folder(*dir, common);
    if (!is_directory_here(entry) && (dispatch::lies_under(entry.parent_path(), *dir) || !git_folder)) {
      block_not_a_repository(entry);
    }
    if (top) {
      for (const auto& folder : std::span(group).subspan(1)) {
        if (!dispatch::lies_under(folder, workspace_)) out_.outside_reads.push_back(folder);
      }
    }
    const auto id = folder_id(*dir);
    if (!id || read_dirs_.insert(*id).second) {
      add_gitlinks(entry.parent_path(), *dir);
      // Git reads settings only from a folder it takes for its own.
      if (git_folder) add_settings(*dir, common, group);
    }
    return group;
  }

  // Every file Git may read as settings there, includes and their targets whatever their condition.
  void add_settings(const std::filesystem::path& dir, const std::filesystem::path& common,
                    std::vector<std::filesystem::path>& group) {
    if (!budget_.take_entry()) return block_at_bound();
    auto files = repository_settings_files(dir, common);
    if (!files) return block("Git 설정 파일을 확인하지 못해 보호할 수 없습니다: " + files.error());
    const auto folders = group;
    for (auto& file : *files) {
      // One inside a Git folder is held with it.
      if (std::ranges::none_of(folders, [&](const auto& folder) { return dispatch::lies_under(file, folder); })) {
        group.push_back(std::move(file));
      }
    }
  }

  void block_not_a_repository(const std::filesystem::path& entry) {
    block("작업공간의 .git이 Git 폴더로 이어지지 않아 Git 저장소가 아닙니다: " + shown(entry));
  }

  void add_gitlinks(const std::filesystem::path& tree, const std::filesystem::path& dir) {
    auto links = gitlinks_at(dir / "index");
    if (!links) return block_unread_index(dir / "index", links.error());
    if (!links->shared_index_hex.empty()) {
      // A split index: the shared part holds the rest of the entries. Both are taken; a path named
      // by either is held.
      const auto more = gitlinks_at(dir / ("sharedindex." + links->shared_index_hex));
      if (!more) return block_unread_index(dir / "index", more.error());
      links->paths.insert(links->paths.end(), more->paths.begin(), more->paths.end());
    }
    for (const auto& link : links->paths) {
      if (!budget_.take_entry()) return block_at_bound();
      if (!plain_relative(link)) continue;
      if (const auto through = link_on_the_way(tree, link)) {
        // Git itself goes through no link to a submodule; a link could lead anywhere, even back here.
        block("작업공간의 하위 모듈 경로가 심볼릭 링크를 지나 보호할 수 없습니다: " + shown(*through));
        continue;
      }
      pending_.push_back(tree / link / ".git");
    }
  }

  void block_unread_index(const std::filesystem::path& index, std::string_view why) {
    if (why == kIndexOutOfTime) return block_at_bound();
    if (why == kIndexTooLarge) {
      return block("Git 색인이 담은 경로가 너무 커서 하위 모듈을 확인하지 못했습니다: " + shown(index));
    }
    block("Git 색인을 읽지 못해 하위 모듈을 확인하지 못했습니다: " + shown(index));
  }

  // No file is an empty index; the read's time is the walk's.
  Result<IndexPaths> gitlinks_at(const std::filesystem::path& file) {
    auto bytes = platform::read_file_capped(file.string(), kMaxIndexBytes, platform::FollowSymlinks::Yes);
    if (!bytes) {
      if (bytes.error().kind == platform::FileErrorKind::NotFound) return IndexPaths{};
      return fail(std::string(kIndexDamaged));
    }
    if (!budget_.still_in_time()) return fail(std::string(kIndexOutOfTime));
    return read_index_gitlinks(*bytes, &budget_);
  }

  void emit(const std::filesystem::path& entry) {
    const auto found = groups_.find(entry);
    if (found == groups_.end()) return;
    for (const auto& path : found->second) {
      if (emitted_.insert(path).second) out_.read_only.push_back(path);
    }
  }

  std::filesystem::path workspace_;
  WalkBudget& budget_;
  WorkspaceGit out_;
  std::deque<std::filesystem::path> pending_;
  std::map<std::filesystem::path, std::vector<std::filesystem::path>, PathOrder> groups_;
  std::set<FolderId> read_dirs_;
  std::set<std::filesystem::path, PathOrder> emitted_;
};

}  // namespace

WorkspaceGit workspace_git(const std::filesystem::path& workspace, WalkBudget& budget) {
  return Finder(workspace, budget).find();
}

WorkspaceGit workspace_git(const std::filesystem::path& workspace, GitWalkBound bound) {
  WalkBudget budget(bound);
  return workspace_git(workspace, budget);
}

}  // namespace keldane::route_facts
