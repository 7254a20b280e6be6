#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>

#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/file_time.hpp"

// Which tracked files differ from the index is decided from their bytes, hashed here as Git would
// store them without any filter: what a repository's filter would say of a file is never asked.
namespace keldane::night_coordinator::workspace_evidence {
namespace {

// Bytes read for the comparison with the index in one observation; past them a file is "unchecked".
constexpr std::uint64_t kMaxTrackedHashedBytes = 1024ull * 1024 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;
// Readings kept for the next observation; past them the oldest process's worth is dropped at once.
constexpr std::size_t kMaxReadings = 500'000;
// A file changed within this span of a reading may have changed after it in the same clock step
// (Debian 12's kernel keeps file times at a tick, some file systems at whole seconds).
constexpr std::int64_t kClockGrainNanos = 2'000'000'000;

std::int64_t wall_nanos() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return platform::file_time_nanos(now);
}

// What a file was when its bytes were read: the same device, inode, size, times and type later,
// with its change time well before the reading, prove the same bytes. A process can set a file's
// modification time but not its change time or inode.
struct Reading {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::int64_t read_at = 0;
  std::string object;  // the Git object name of the bytes, in the repository's hash

  static Reading of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_mode, info.st_size, platform::file_time_nanos(info.st_mtim),
            platform::file_time_nanos(info.st_ctim), 0, {}};
  }
  bool same_file(const Reading& other) const {
    return device == other.device && inode == other.inode && mode == other.mode && size == other.size &&
           modified == other.modified && changed == other.changed;
  }
};

// The app's own memory of what it read, never anything a run can write.
class Readings {
 public:
  std::optional<std::string> object(const std::string& path, const Reading& now, std::size_t object_size) {
    const std::lock_guard lock(mutex_);
    const auto found = readings_.find(path);
    if (found == readings_.end()) return std::nullopt;
    const auto& was = found->second;
    if (!was.same_file(now) || was.object.size() != object_size || was.changed + kClockGrainNanos >= was.read_at) {
      return std::nullopt;
    }
    return was.object;
  }
  void keep(const std::string& path, Reading reading) {
    const std::lock_guard lock(mutex_);
    if (readings_.size() >= kMaxReadings) readings_.clear();
    readings_[path] = std::move(reading);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Reading> readings_;
};

Readings& readings() {
  static Readings kept;
  return kept;
}

class ObjectHasher {
 public:
  explicit ObjectHasher(bool sha256) : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      throw std::bad_alloc();
    }
  }
  ~ObjectHasher() { EVP_MD_CTX_free(context_); }
  ObjectHasher(const ObjectHasher&) = delete;
  ObjectHasher& operator=(const ObjectHasher&) = delete;

  void update(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, digest, &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
      hex.push_back(kHex[digest[i] >> 4]);
      hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
  }

 private:
  EVP_MD_CTX* context_;
};

// Git's object name of a blob holding `bytes`.
std::string blob_name(std::string_view bytes, bool sha256) {
  ObjectHasher hasher(sha256);
  hasher.update("blob " + std::to_string(bytes.size()));
  hasher.update(std::string_view("\0", 1));
  hasher.update(bytes);
  return hasher.finish();
}

// One entry of `git ls-files -t --stage -z`: "<tag> <mode> <object> <stage>\t<path>".
struct IndexEntry {
  bool skip_worktree = false;  // tagged "S": left out of a sparse checkout
  std::string mode;
  std::string object;
  char stage = '0';
  std::string path;
};

std::vector<std::string_view> records(std::string_view output) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < output.size();) {
    const auto end = std::min(output.find('\0', start), output.size());
    if (end > start) out.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<IndexEntry> index_entries(std::string_view listing) {
  std::vector<IndexEntry> entries;
  for (auto record : records(listing)) {
    if (record.size() < 2 || record[1] != ' ') continue;
    const bool skip_worktree = record[0] == 'S';
    record.remove_prefix(2);
    const auto tab = record.find('\t');
    const auto head = record.substr(0, tab);
    const auto first = head.find(' ');
    const auto second = head.find(' ', first == std::string_view::npos ? first : first + 1);
    if (tab == std::string_view::npos || second == std::string_view::npos || second + 2 != head.size()) continue;
    entries.push_back({skip_worktree, std::string(head.substr(0, first)), std::string(head.substr(first + 1, second - first - 1)),
                       head.back(), std::string(record.substr(tab + 1))});
  }
  return entries;
}

// The index against HEAD from `git diff-index --cached -z --no-renames HEAD`: ":<modes and objects>
// <letter>" then the path, one record each.
std::map<std::string, char> staged_letters(std::string_view listing) {
  std::map<std::string, char> letters;
  const auto parts = records(listing);
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (!parts[i].starts_with(':') || parts[i].empty()) continue;
    letters[std::string(parts[i + 1])] = parts[i].back();
  }
  return letters;
}

// Each folder on the way to a file looked at once: Git never follows a link in the middle of a
// path, and neither does the comparison.
class Folders {
 public:
  explicit Folders(const std::filesystem::path& root) : root_(root) {}

  bool plain_way_to(std::string_view path) {
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string folder(path.substr(0, slash));
      auto [at, added] = plain_.try_emplace(folder, false);
      if (added) {
        struct stat info {};
        at->second = ::lstat((root_ / folder).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      }
      if (!at->second) return false;
    }
    return true;
  }

 private:
  std::filesystem::path root_;
  std::map<std::string, bool> plain_;
};

class Comparer {
 public:
  Comparer(const std::filesystem::path& root, bool sha256) : root_(root), folders_(root), sha256_(sha256) {}

  // The working tree's letter against the index entry: '.' the same bytes, 'M' other bytes, 'D' no
  // file, 'T' another kind of file, '?' not read within the bound.
  char letter(const IndexEntry& entry) {
    const bool link = entry.mode == "120000";
    if (!folders_.plain_way_to(entry.path)) return 'D';
    const auto path = (root_ / entry.path).string();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? 'D' : 'M';
    if (S_ISDIR(info.st_mode)) return 'D';
    if (link ? !S_ISLNK(info.st_mode) : !S_ISREG(info.st_mode)) return 'T';
    const auto now = Reading::of(info);
    if (const auto known = readings().object(path, now, entry.object.size())) return *known == entry.object ? '.' : 'M';
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > budget_) {
      ++unchecked_;
      return '?';
    }
    budget_ -= size;
    const auto object = link ? link_object(path, info) : file_object(path);
    if (!object) return 'M';
    return *object == entry.object ? '.' : 'M';
  }

  std::size_t unchecked() const { return unchecked_; }

 private:
  std::optional<std::string> link_object(const std::string& path, const struct stat& info) {
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 256, '\0');
    const auto n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return blob_name(target, sha256_);
  }

  // The bytes as they are, kept for the next look only when nothing changed while they were read.
  std::optional<std::string> file_object(const std::string& path) {
    const auto read_at = wall_nanos();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    ObjectHasher hasher(sha256_);
    hasher.update("blob " + std::to_string(before.st_size));
    hasher.update(std::string_view("\0", 1));
    std::uint64_t total = 0;
    bool read_whole = true;
    while (true) {
      const auto n = ::read(fd, piece_.data(), piece_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_whole = false;
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
      hasher.update(std::string_view(piece_.data(), static_cast<std::size_t>(n)));
    }
    struct stat after {};
    const bool steady = ::fstat(fd, &after) == 0 && Reading::of(before).same_file(Reading::of(after));
    ::close(fd);
    if (!read_whole || !steady || total != static_cast<std::uint64_t>(before.st_size)) return std::nullopt;
    auto reading = Reading::of(before);
    reading.read_at = read_at;
    reading.object = hasher.finish();
    readings().keep(path, reading);
    return reading.object;
  }

  std::filesystem::path root_;
  Folders folders_;
  bool sha256_;
  std::uint64_t budget_ = kMaxTrackedHashedBytes;
  std::size_t unchecked_ = 0;
  std::string piece_ = std::string(kReadPiece, '\0');
};

}  // namespace

WorkingListing read_working_files(const std::filesystem::path& root, std::string_view index_listing,
                                  const std::optional<std::string>& staged, std::string_view untracked) {
  WorkingListing listing;
  const auto entries = index_entries(index_listing);
  const bool sha256 = std::ranges::any_of(entries, [](const auto& e) { return e.object.size() == 64; });
  const auto letters = staged ? staged_letters(*staged) : std::map<std::string, char>{};
  Comparer comparer(root, sha256);
  std::set<std::string> unmerged;
  std::vector<WorkspaceFileSnapshot> found;
  const auto add = [&](const std::string& raw, std::string status) {
    auto path = json::sanitize_utf8(raw);
    if (!is_safe_relative_path(path) || found.size() >= kMaxPaths) {
      ++listing.excluded;
      return;
    }
    found.push_back({std::move(path), std::move(status), {}});
  };
  std::set<std::string> in_index;
  for (const auto& entry : entries) {
    if (entry.stage != '0') {
      if (unmerged.insert(entry.path).second) ++listing.excluded;
      continue;
    }
    in_index.insert(entry.path);
    // A submodule's files are the nested listing's.
    if (entry.mode == "160000") continue;
    if (entry.mode != "100644" && entry.mode != "100755" && entry.mode != "120000") continue;
    const auto staged_letter = letters.find(entry.path);
    // Without a HEAD every entry is added.
    const char x = !staged ? 'A' : staged_letter == letters.end() ? '.' : staged_letter->second;
    char y = comparer.letter(entry);
    // A sparse checkout's file not checked out is no change; one that is there is compared.
    if (y == 'D' && entry.skip_worktree) y = '.';
    if (x == '.' && y == '.') continue;
    add(entry.path, std::string{x, y});
  }
  // What HEAD has and the index no longer holds.
  for (const auto& [path, letter] : letters) {
    if (letter == 'D' && !in_index.contains(path) && !unmerged.contains(path)) add(path, "D.");
  }
  for (const auto record : records(untracked)) add(std::string(record), "??");
  for (auto& file : found) {
    file.fingerprint = file.status.ends_with('?') && file.status != "??" ? "unchecked" : fingerprint(root / file.path);
    if (file.fingerprint.starts_with("oversize:")) ++listing.oversize;
  }
  std::ranges::stable_sort(found, {}, &WorkspaceFileSnapshot::path);
  listing.files = std::move(found);
  listing.unchecked = comparer.unchecked();
  return listing;
}

}  // namespace keldane::night_coordinator::workspace_evidence
