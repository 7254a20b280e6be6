#include "night_coordinator/morning/file_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/file_time.hpp"
#include "platform/sha256.hpp"

namespace keldane::night_coordinator::morning {
namespace {

// A file changed within this span of the walk may change again in the same clock step (Debian 12's
// kernel keeps file times at a tick, some file systems at whole seconds).
constexpr std::int64_t kClockGrainNanos = 2'000'000'000;

// Bytes hashed at once: the entries' records are gathered first, as one update per piece costs more
// than the hashing.
constexpr std::size_t kHashedAtOnce = 64 * 1024;
// What one getdents64 call may fill; the folder's names are all read before any is entered, so one
// buffer serves the whole walk, however deep.
constexpr std::size_t kListingBytes = 32 * 1024;

// Closes a folder's descriptor however its walk ends.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : fd_(fd) {}
  ~OpenFolder() { ::close(fd_); }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class Walk {
 public:
  Walk(std::int64_t began, std::span<const std::filesystem::path> object_stores)
      : began_(began), listing_(kListingBytes) {
    for (const auto& store : object_stores) object_stores_.push_back(store.lexically_normal().native() + "/");
    pending_.reserve(kHashedAtOnce + 4096);
  }

  // One top: the entry itself, then, for a folder, everything below it.
  bool top(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    note(path.native(), {}, info);
    if (!S_ISDIR(info.st_mode)) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    return folder(fd, info, path.native() + "/");
  }

  FileState finish() {
    hasher_.update(pending_);
    pending_.clear();
    return {hasher_.finish_hex(), settled_};
  }

 private:
  void note(std::string_view folder, std::string_view name, const struct stat& info) {
    const std::int64_t fields[] = {static_cast<std::int64_t>(info.st_dev),
                                   static_cast<std::int64_t>(info.st_ino),
                                   static_cast<std::int64_t>(info.st_mode),
                                   static_cast<std::int64_t>(info.st_uid),
                                   static_cast<std::int64_t>(info.st_gid),
                                   static_cast<std::int64_t>(info.st_size),
                                   platform::file_time_nanos(info.st_mtim),
                                   platform::file_time_nanos(info.st_ctim)};
    pending_.append(folder);
    pending_.append(name);
    pending_.push_back('\0');
    pending_.append(reinterpret_cast<const char*>(fields), sizeof fields);
    if (pending_.size() >= kHashedAtOnce) {
      hasher_.update(pending_);
      pending_.clear();
    }
    if (platform::file_time_nanos(info.st_ctim) + kClockGrainNanos >= began_) settled_ = false;
    ++entries_;
  }

  // The folder's names, each ended by a NUL in `names`, at the offsets in `starts`; false when they
  // could not all be read or there are too many.
  bool read_names(int fd, std::string& names, std::vector<std::size_t>& starts) {
    for (;;) {
      const auto got = ::getdents64(fd, listing_.data(), listing_.size());
      if (got == 0) return true;
      if (got < 0) return false;
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(listing_.data() + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entries_ + starts.size() >= kMaxWalkedEntries) return false;
        starts.push_back(names.size());
        names.append(name);
        names.push_back('\0');
      }
    }
  }

  // Takes `fd`, an open folder whose own entry was `info`.
  bool folder(int fd, const struct stat& info, const std::string& prefix) {
    const OpenFolder open(fd);
    // The folder opened is the one looked at, not one put in its place since.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) return false;
    std::string text;
    std::vector<std::size_t> starts;
    if (!read_names(fd, text, starts)) return false;
    std::vector<const char*> names;
    names.reserve(starts.size());
    for (const auto start : starts) names.push_back(text.c_str() + start);
    std::sort(names.begin(), names.end(),
              [](const char* a, const char* b) { return std::string_view(a) < std::string_view(b); });
    const bool in_object_store = std::ranges::find(object_stores_, prefix) != object_stores_.end();
    for (const char* name : names) {
      struct stat child {};
      if (::fstatat(fd, name, &child, AT_SYMLINK_NOFOLLOW) != 0) return false;
      note(prefix, name, child);
      if (!S_ISDIR(child.st_mode) || (in_object_store && object_folder(name))) continue;
      const int inner = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0 || !folder(inner, child, prefix + name + "/")) return false;
    }
    return entries_ <= kMaxWalkedEntries;
  }

  // A loose object folder ("ab") or the packs.
  static bool object_folder(std::string_view name) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return name == "pack" || (name.size() == 2 && hex(name[0]) && hex(name[1]));
  }

  std::int64_t began_;
  std::vector<std::string> object_stores_;
  std::vector<char> listing_;
  std::string pending_;  // entries noted and not yet hashed
  platform::Sha256Hasher hasher_;
  bool settled_ = true;
  std::size_t entries_ = 0;
};

std::int64_t wall_nanos() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return platform::file_time_nanos(now);
}

}  // namespace

std::optional<FileState> file_state(std::span<const std::filesystem::path> tops,
                                    std::span<const std::filesystem::path> object_stores) {
  Walk walk(wall_nanos(), object_stores);
  for (const auto& top : tops) {
    if (!top.is_absolute() || !walk.top(top)) return std::nullopt;
  }
  return walk.finish();
}

}  // namespace keldane::night_coordinator::morning
