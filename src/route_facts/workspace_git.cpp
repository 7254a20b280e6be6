#include "route_facts/workspace_git.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <system_error>

#include "platform/files.hpp"

namespace keldane::route_facts {

namespace {

// A pointer file holds one path; Git writes nothing longer.
constexpr std::size_t kMaxPointerBytes = 4096;
// An index of a few hundred thousand files; past this the submodules are not known.
constexpr std::size_t kMaxIndexBytes = 256 * 1024 * 1024;
constexpr std::string_view kGitDirPrefix = "gitdir: ";
constexpr std::uint32_t kGitlinkMode = 0160000;

std::string shown(const std::filesystem::path& path) { return path.string(); }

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

bool is_link(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
}

bool exists_here(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto [root_end, path_end] = std::ranges::mismatch(root, path);
  return root_end == root.end();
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

// Reads an index with hashes of `hash` bytes. Everything must line up to the last byte, so the
// wrong hash size fails rather than reading garbage.
class IndexReader {
 public:
  IndexReader(std::string_view bytes, std::size_t hash) : bytes_(bytes), hash_(hash) {}

  Result<std::vector<std::string>> gitlinks() {
    if (bytes_.size() < 12 + hash_ || bytes_.substr(0, 4) != "DIRC") return fail("no index header");
    const auto version = u32(4);
    const auto count = u32(8);
    if (version < 2 || version > 4) return fail("unknown index version");
    std::size_t at = 12;
    const std::size_t end = bytes_.size() - hash_;
    std::string previous;
    std::vector<std::string> links;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t start = at;
      const std::size_t fixed = 40 + hash_ + 2;
      if (end - at < fixed) return fail("entry cut short");
      const auto mode = u32(at + 24);
      const auto flags = u16(at + 40 + hash_);
      at += fixed;
      if ((flags & 0x4000) != 0) {
        if (version < 3 || end - at < 2) return fail("extended flags");
        at += 2;
      }
      std::string path;
      if (version == 4) {
        auto strip = varint(at, end);
        if (!strip || *strip > previous.size()) return fail("path prefix");
        path = previous.substr(0, previous.size() - *strip);
      }
      const auto nul = bytes_.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return fail("path without end");
      path.append(bytes_.substr(at, nul - at));
      at = nul + 1;
      if (version != 4) {
        // Padded with NULs to a multiple of eight from the entry's start; the NUL ending the path
        // is the first of them.
        const std::size_t padded = start + ((nul - start + 8) & ~std::size_t{7});
        if (padded > end || bytes_.substr(at, padded - at).find_first_not_of('\0') != std::string_view::npos) {
          return fail("entry padding");
        }
        at = padded;
      }
      if ((mode & 0170000) == kGitlinkMode) links.push_back(path);
      previous = std::move(path);
    }
    // The extensions, each a signature and a size; a split index keeps its entries elsewhere too.
    while (at < end) {
      if (end - at < 8) return fail("extension cut short");
      const auto size = u32(at + 4);
      if (end - at - 8 < size) return fail("extension cut short");
      if (bytes_.substr(at, 4) == "link") {
        if (size < hash_) return fail("split index link");
        shared_index_ = bytes_.substr(at + 8, hash_);
      }
      at += 8 + std::size_t{size};
    }
    if (at != end) return fail("index end");
    return links;
  }

  // The name of the shared index a split index names, in hex; empty without one.
  std::string shared_index_hex() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : shared_index_) {
      hex.push_back(kHex[c >> 4]);
      hex.push_back(kHex[c & 15]);
    }
    return hex;
  }

 private:
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[at + i]);
    return value;
  }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes_[at]) << 8) |
                                      static_cast<unsigned char>(bytes_[at + 1]));
  }
  // Git's offset varint: each continuation adds one before the shift.
  std::optional<std::size_t> varint(std::size_t& at, std::size_t end) const {
    std::size_t value = 0;
    for (int i = 0; i < 9 && at < end; ++i) {
      const auto c = static_cast<unsigned char>(bytes_[at++]);
      value = (i == 0 ? 0 : (value + 1) << 7) | (c & 127);
      if ((c & 128) == 0) return value;
    }
    return std::nullopt;
  }

  std::string_view bytes_;
  std::size_t hash_;
  std::string_view shared_index_;
};

// SHA-1 or SHA-256 names, whichever reads the whole index.
Result<std::vector<std::string>> read_index(std::string_view bytes, std::string* shared_hex) {
  for (const std::size_t hash : {20, 32}) {
    IndexReader reader(bytes, hash);
    auto links = reader.gitlinks();
    if (!links) continue;
    if (shared_hex != nullptr) *shared_hex = reader.shared_index_hex();
    return links;
  }
  return fail("unreadable index");
}

class Finder {
 public:
  Finder(const std::filesystem::path& workspace, GitWalkBound bound) : workspace_(workspace), bound_(bound) {}

  WorkspaceGit find() {
    const auto top = workspace_ / ".git";
    if (!exists_here(top)) return std::move(out_);
    pending_.push_back(top);
    walk();
    // Each entry may lead to more through its index: submodules not yet in place, and theirs.
    // What was found is held even when the layout is not known, though nothing runs then.
    while (!pending_.empty()) {
      const auto entry = pending_.front();
      pending_.pop_front();
      if (groups_.contains(entry)) continue;
      groups_[entry] = group_of(entry, entry == top);
    }
    emit(top);
    for (const auto& [entry, group] : groups_) {
      if (entry != top) emit(entry);
    }
    return std::move(out_);
  }

 private:
  void block(std::string reason) {
    if (!out_.blocked) out_.blocked = std::move(reason);
  }

  // Breadth first, never through a link, never into a ".git" entry; every ".git" found is pending.
  void walk() {
    const auto started = std::chrono::steady_clock::now();
    std::deque<std::filesystem::path> folders = {workspace_};
    std::size_t visited = 0;
    while (!folders.empty()) {
      if (visited == bound_.folders || std::chrono::steady_clock::now() - started > bound_.time) {
        return block("작업공간의 폴더가 너무 많아 안의 Git 저장소를 모두 확인하지 못했습니다 (폴더 " +
                     std::to_string(bound_.folders) + "개 또는 " + std::to_string(bound_.time.count() / 1000) +
                     "초 상한). 하위 Git 폴더를 보호할 수 없어 실행하지 않습니다.");
      }
      const auto folder = std::move(folders.front());
      folders.pop_front();
      ++visited;
      std::error_code error;
      std::filesystem::directory_iterator it(folder, error);
      std::vector<std::filesystem::path> children;
      for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const auto& path = it->path();
        if (path.filename() == ".git") {
          if (folder != workspace_) pending_.push_back(path);
          continue;
        }
        std::error_code type_error;
        if (it->is_directory(type_error) && !it->is_symlink(type_error)) children.push_back(path);
      }
      if (error) {
        return block("작업공간 폴더를 읽지 못해 안의 Git 저장소를 확인하지 못했습니다: " + shown(folder));
      }
      std::ranges::sort(children);
      folders.insert(folders.end(), children.begin(), children.end());
    }
  }

  // The entry, the folder it leads to and that one's common folder; the gitlinks of its index
  // become pending entries.
  std::vector<std::filesystem::path> group_of(const std::filesystem::path& entry, bool top) {
    std::vector<std::filesystem::path> group = {entry};
    if (is_link(entry)) {
      // The sandbox holds what a link leads to, not the link: the run could point it elsewhere.
      block("작업공간의 Git 항목이 심볼릭 링크라 보호할 수 없습니다: " + shown(entry));
      return group;
    }
    const auto dir = git_dir(entry);
    if (!dir) return group;
    group.push_back(*dir);
    // A linked worktree keeps its index and HEAD in its own folder, and the refs and objects in
    // the common one; "commondir" names it, relative to the worktree's folder.
    if (const auto common = read_pointer(*dir / "commondir")) {
      if (const auto folder = real_folder(*dir / *common)) group.push_back(*folder);
    }
    if (top) {
      for (const auto& folder : std::span(group).subspan(1)) {
        if (!under(folder, workspace_)) out_.outside_reads.push_back(folder);
      }
    }
    add_gitlinks(entry.parent_path(), *dir);
    return group;
  }

  void add_gitlinks(const std::filesystem::path& tree, const std::filesystem::path& dir) {
    std::string shared;
    const auto links = gitlinks_at(dir / "index", &shared);
    if (!links) return block("Git 색인을 읽지 못해 하위 모듈을 확인하지 못했습니다: " + shown(dir / "index"));
    std::vector<std::string> all = *links;
    if (!shared.empty()) {
      // A split index: the shared part holds the rest of the entries. Both are taken; a path named
      // by either is held.
      const auto more = gitlinks_at(dir / ("sharedindex." + shared), nullptr);
      if (!more) return block("Git 색인을 읽지 못해 하위 모듈을 확인하지 못했습니다: " + shown(dir / "index"));
      all.insert(all.end(), more->begin(), more->end());
    }
    for (const auto& link : all) {
      if (plain_relative(link)) pending_.push_back(tree / link / ".git");
    }
  }

  static std::optional<std::vector<std::string>> gitlinks_at(const std::filesystem::path& file, std::string* shared) {
    auto bytes = platform::read_file_capped(file.string(), kMaxIndexBytes, platform::FollowSymlinks::Yes);
    if (!bytes) {
      if (bytes.error().kind == platform::FileErrorKind::NotFound) return std::vector<std::string>{};
      return std::nullopt;
    }
    auto links = read_index(*bytes, shared);
    if (!links) return std::nullopt;
    return std::move(*links);
  }

  void emit(const std::filesystem::path& entry) {
    const auto found = groups_.find(entry);
    if (found == groups_.end()) return;
    for (const auto& path : found->second) {
      if (std::ranges::find(out_.read_only, path) == out_.read_only.end()) out_.read_only.push_back(path);
    }
  }

  std::filesystem::path workspace_;
  GitWalkBound bound_;
  WorkspaceGit out_;
  std::deque<std::filesystem::path> pending_;
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> groups_;
};

}  // namespace

Result<std::vector<std::string>> index_gitlinks(std::string_view index) { return read_index(index, nullptr); }

WorkspaceGit workspace_git(const std::filesystem::path& workspace, GitWalkBound bound) {
  return Finder(workspace, bound).find();
}

}  // namespace keldane::route_facts
