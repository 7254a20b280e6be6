#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/parallel.hpp"
#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/file_time.hpp"
#include "platform/files.hpp"
#include "route_facts/git_index.hpp"

// Which tracked files differ from the index is decided from their bytes, hashed here as Git would
// store them without any filter: what a repository's filter would say of a file is never asked.
namespace keldane::night_coordinator::workspace_evidence {
namespace {

// Bytes read for the comparison with the index in one observation; past them a file is "unchecked".
constexpr std::uint64_t kMaxTrackedHashedBytes = 1024ull * 1024 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;
// The files of one observation are looked at and hashed by at most this many threads, each given
// at least kPerWorker files: a few threads hide the wait on each file without crowding the machine.
constexpr std::size_t kMaxWorkers = 4;
constexpr std::size_t kPerWorker = 64;
// An index this large is left to be looked at after Git's listing.
constexpr std::size_t kMaxEarlyIndexBytes = 64 * 1024 * 1024;
// Readings kept for the next observation; past them the oldest process's worth is dropped at once.
constexpr std::size_t kMaxReadings = 500'000;
// A file changed within this span of a reading may have changed after it in the same clock step
// (Debian 12's kernel keeps file times at a tick, some file systems at whole seconds).
constexpr std::int64_t kClockGrainNanos = 2'000'000'000;

ReadingClock& reading_clock() { return Replaceable<ReadingClock>::current(); }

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
    auto& clock = reading_clock();
    return {info.st_dev, info.st_ino, info.st_mode, info.st_size, clock.file_nanos(info.st_mtim),
            clock.file_nanos(info.st_ctim), 0, {}};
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

// Runs `work(i)` for every i below `count` on a few threads, each taking the next index; inline
// when there is little to do or no thread can be had. `work` must not throw.
void in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
  const std::size_t workers = std::min<std::size_t>(
      {kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()), (count + kPerWorker - 1) / kPerWorker});
  for_each_index(count, workers, work);
}

// What a look at the file at an index entry's path found, before its bytes are read.
struct Seen {
  bool looked = false;
  bool plain_way = true;  // no link or other file in place of a folder on the way
  int error = 0;          // lstat's errno, 0 when it answered
  struct stat info {};
};

// Folders for the threads of one comparison, each used by one thread at a time, so that a folder
// is looked at about once per thread.
class FolderPool {
 public:
  explicit FolderPool(const std::filesystem::path& root) : root_(root) {}

  Seen see(std::string_view relative) {
    auto folders = take();
    Seen seen;
    seen.looked = true;
    seen.plain_way = folders->plain_way_to(relative);
    if (seen.plain_way && ::lstat((root_ / relative).c_str(), &seen.info) != 0) seen.error = errno;
    give_back(std::move(folders));
    return seen;
  }

 private:
  std::unique_ptr<Folders> take() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::make_unique<Folders>(root_);
    auto folders = std::move(spare_.back());
    spare_.pop_back();
    return folders;
  }
  void give_back(std::unique_ptr<Folders> folders) {
    const std::lock_guard lock(mutex_);
    spare_.push_back(std::move(folders));
  }

  std::filesystem::path root_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Folders>> spare_;
};

// What the first look at an index entry's file found: its letter, or that its bytes must be read.
struct Look {
  char letter = '.';
  bool read = false;
  struct stat info {};
};

}  // namespace

std::int64_t ReadingClock::wall_nanos() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return platform::file_time_nanos(now);
}

std::int64_t ReadingClock::file_nanos(const struct timespec& time) { return platform::file_time_nanos(time); }

// The files the index named, looked at on a thread of its own while Git lists.
class EarlyLooks {
 public:
  EarlyLooks(const std::filesystem::path& root, std::vector<std::string> paths)
      : root_(root), paths_(std::move(paths)), seen_(paths_.size()) {
    thread_ = std::thread([this] {
      // A path not looked at for want of memory is looked at again later.
      try {
        FolderPool folders(root_);
        in_parallel(paths_.size(), [&](std::size_t i) {
          try {
            seen_[i] = folders.see(paths_[i]);
          } catch (...) {
          }
        });
      } catch (...) {
      }
    });
  }
  ~EarlyLooks() {
    if (thread_.joinable()) thread_.join();
  }
  EarlyLooks(const EarlyLooks&) = delete;
  EarlyLooks& operator=(const EarlyLooks&) = delete;

  // Waits for every look; then `find` may be asked from any thread.
  void finish() {
    if (thread_.joinable()) thread_.join();
    if (at_.empty()) {
      at_.reserve(paths_.size());
      for (std::size_t i = 0; i < paths_.size(); ++i) at_.emplace(paths_[i], i);
    }
  }

  // What was seen at `path`; absent for a path the index did not name then.
  const Seen* find(const std::string& path) const {
    const auto found = at_.find(path);
    return found == at_.end() || !seen_[found->second].looked ? nullptr : &seen_[found->second];
  }

 private:
  std::filesystem::path root_;
  std::vector<std::string> paths_;
  std::vector<Seen> seen_;
  std::unordered_map<std::string_view, std::size_t> at_;
  std::thread thread_;
};

std::shared_ptr<EarlyLooks> look_early(const std::filesystem::path& root, const std::filesystem::path& git_dir) {
  // Read as untrusted: bounded and not through a link; an index not read whole is looked at later.
  const auto index = platform::read_file_capped((git_dir / "index").string(), kMaxEarlyIndexBytes,
                                                platform::FollowSymlinks::No);
  if (!index) return nullptr;
  auto files = route_facts::read_index_files(*index);
  // A split index keeps most of its entries in another file.
  if (!files || !files->shared_index_hex.empty()) return nullptr;
  // A run may have written the index: a name that would lead out of the working copy is not looked at.
  std::erase_if(files->paths, [](const std::string& path) { return !is_safe_relative_path(path); });
  try {
    return std::make_shared<EarlyLooks>(root, std::move(files->paths));
  } catch (...) {
    return nullptr;
  }
}

namespace {

// Compares the entries' files with the index in three steps, so that the same files fall inside the
// hashing bound however the threads run: every file looked at side by side, the bound given out in
// the index's order, then the files within it hashed side by side.
class Comparer {
 public:
  Comparer(const std::filesystem::path& root, bool sha256) : root_(root), held_(open_root(root)), sha256_(sha256) {}

  // The working tree's letter against each index entry: '.' the same bytes, 'M' other bytes, 'D' no
  // file, 'T' another kind of file, '?' not read within the bound. A file looked at early is not
  // looked at again.
  std::vector<char> letters(const std::vector<const IndexEntry*>& entries, EarlyLooks* early) {
    std::vector<Look> looks(entries.size());
    if (early) early->finish();
    FolderPool folders(root_);
    in_parallel(entries.size(), [&](std::size_t i) {
      const auto* seen = early ? early->find(entries[i]->path) : nullptr;
      try {
        looks[i] = look(*entries[i], seen ? *seen : folders.see(entries[i]->path));
      } catch (...) {
        // Not looked at: not shown to be the index's.
        looks[i].letter = 'M';
      }
    });
    std::vector<std::size_t> to_read;
    std::vector<char> out(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out[i] = looks[i].letter;
      if (!looks[i].read) continue;
      const auto size = static_cast<std::uint64_t>(looks[i].info.st_size);
      if (size > budget_) {
        ++unchecked_;
        out[i] = '?';
        continue;
      }
      budget_ -= size;
      to_read.push_back(i);
    }
    in_parallel(to_read.size(), [&](std::size_t n) {
      const auto i = to_read[n];
      out[i] = read(*entries[i], looks[i].info);
    });
    return out;
  }

  std::size_t unchecked() const { return unchecked_; }

 private:
  Look look(const IndexEntry& entry, const Seen& seen) const {
    Look found;
    const bool link = entry.mode == "120000";
    if (!seen.plain_way) {
      found.letter = 'D';
      return found;
    }
    if (seen.error != 0) {
      found.letter = seen.error == ENOENT || seen.error == ENOTDIR ? 'D' : 'M';
      return found;
    }
    const auto& info = found.info = seen.info;
    if (S_ISDIR(info.st_mode)) {
      found.letter = 'D';
    } else if (link ? !S_ISLNK(info.st_mode) : !S_ISREG(info.st_mode)) {
      found.letter = 'T';
    } else if (const auto known =
                   readings().object((root_ / entry.path).string(), Reading::of(info), entry.object.size())) {
      found.letter = *known == entry.object ? '.' : 'M';
    } else {
      found.read = true;
    }
    return found;
  }

  char read(const IndexEntry& entry, const struct stat& info) const {
    std::optional<std::string> object;
    try {
      object = entry.mode == "120000" ? link_object(entry.path, info) : file_object(entry.path);
    } catch (...) {
      // No digest to be had: the file is not shown to be the index's.
    }
    if (!object) return 'M';
    return *object == entry.object ? '.' : 'M';
  }

  // Read through no link on the way: a folder a run made a link leads nowhere.
  std::optional<std::string> link_object(const std::string& relative, const struct stat& info) const {
    const auto place = platform::open_parent_beneath(held_.get(), relative);
    if (!place) return std::nullopt;
    std::string target(static_cast<std::size_t>(std::clamp<off_t>(info.st_size, 0, 4096)) + 256, '\0');
    const auto n = ::readlinkat(place->folder.get(), place->name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return blob_name(target, sha256_);
  }

  // The bytes as they are, streamed through the digest piece by piece, and kept for the next look
  // only when nothing changed while they were read.
  std::optional<std::string> file_object(const std::string& relative) const {
    const auto read_at = reading_clock().wall_nanos();
    // Reached through no link, and read no further than the size seen at its open.
    auto file = platform::open_regular_beneath(held_.get(), relative);
    if (!file) return std::nullopt;
    const int fd = file->fd.get();
    const struct stat before = file->info;
    ObjectHasher hasher(sha256_);
    hasher.update("blob " + std::to_string(before.st_size));
    hasher.update(std::string_view("\0", 1));
    std::string piece(kReadPiece, '\0');
    std::uint64_t total = 0;
    bool read_whole = true;
    const auto size = static_cast<std::uint64_t>(before.st_size);
    while (total < size) {
      const auto n = ::read(fd, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size - total, piece.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_whole = false;
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
      hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    struct stat after {};
    const bool steady = ::fstat(fd, &after) == 0 && Reading::of(before).same_file(Reading::of(after));
    if (!read_whole || !steady || total != size) return std::nullopt;
    auto reading = Reading::of(before);
    reading.read_at = read_at;
    reading.object = hasher.finish();
    readings().keep((root_ / relative).string(), reading);
    return reading.object;
  }

  std::filesystem::path root_;
  platform::UniqueFd held_;
  bool sha256_;
  std::uint64_t budget_ = kMaxTrackedHashedBytes;
  std::size_t unchecked_ = 0;
};

}  // namespace

WorkingListing read_working_files(const std::filesystem::path& root, std::string_view index_listing,
                                  const std::optional<std::string>& staged, std::string_view untracked,
                                  EarlyLooks* early) {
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
  // The files an entry stands for, compared all together first; the listing keeps the index's order.
  const auto compared = [](const IndexEntry& entry) {
    // A submodule's files are the nested listing's.
    return entry.stage == '0' && (entry.mode == "100644" || entry.mode == "100755" || entry.mode == "120000");
  };
  std::vector<const IndexEntry*> to_compare;
  for (const auto& entry : entries) {
    if (compared(entry)) to_compare.push_back(&entry);
  }
  const auto worktree_letters = comparer.letters(to_compare, early);
  std::size_t next_letter = 0;
  std::set<std::string> in_index;
  for (const auto& entry : entries) {
    if (entry.stage != '0') {
      if (unmerged.insert(entry.path).second) ++listing.excluded;
      continue;
    }
    in_index.insert(entry.path);
    if (!compared(entry)) continue;
    const auto staged_letter = letters.find(entry.path);
    // Without a HEAD every entry is added.
    const char x = !staged ? 'A' : staged_letter == letters.end() ? '.' : staged_letter->second;
    char y = worktree_letters[next_letter++];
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
  const auto held = open_root(root);
  in_parallel(found.size(), [&](std::size_t i) {
    auto& file = found[i];
    try {
      file.fingerprint =
          file.status.ends_with('?') && file.status != "??" ? "unchecked" : fingerprint(held.get(), file.path);
    } catch (...) {
      file.fingerprint = "unreadable";
    }
  });
  for (const auto& file : found) {
    if (file.fingerprint.starts_with("oversize:")) ++listing.oversize;
  }
  std::ranges::stable_sort(found, {}, &WorkspaceFileSnapshot::path);
  listing.files = std::move(found);
  listing.unchecked = comparer.unchecked();
  return listing;
}

}  // namespace keldane::night_coordinator::workspace_evidence
