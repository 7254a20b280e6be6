#include "night_coordinator/morning/file_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

class Walk {
 public:
  Walk(std::int64_t began, std::span<const std::filesystem::path> object_stores) : began_(began) {
    for (const auto& store : object_stores) object_stores_.push_back(store.lexically_normal().native() + "/");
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

  FileState finish() { return {hasher_.finish_hex(), settled_}; }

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
    hasher_.update(folder);
    hasher_.update(name);
    hasher_.update(std::string_view("\0", 1));
    hasher_.update(std::string_view(reinterpret_cast<const char*>(fields), sizeof fields));
    if (platform::file_time_nanos(info.st_ctim) + kClockGrainNanos >= began_) settled_ = false;
    ++entries_;
  }

  // Takes `fd`, an open folder whose own entry was `info`.
  bool folder(int fd, const struct stat& info, const std::string& prefix) {
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      return false;
    }
    // The folder opened is the one looked at, not one put in its place since.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
      ::closedir(listing);
      return false;
    }
    std::vector<std::string> names;
    bool ok = true;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        ok = errno == 0;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entries_ + names.size() >= kMaxWalkedEntries) {
        ok = false;
        break;
      }
      names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    const bool in_object_store = std::ranges::find(object_stores_, prefix) != object_stores_.end();
    for (std::size_t i = 0; ok && i < names.size(); ++i) {
      struct stat child {};
      if (::fstatat(fd, names[i].c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
        break;
      }
      note(prefix, names[i], child);
      if (!S_ISDIR(child.st_mode) || (in_object_store && object_folder(names[i]))) continue;
      const int inner = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = inner >= 0 && folder(inner, child, prefix + names[i] + "/");
    }
    ::closedir(listing);
    return ok && entries_ <= kMaxWalkedEntries;
  }

  // A loose object folder ("ab") or the packs.
  static bool object_folder(std::string_view name) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return name == "pack" || (name.size() == 2 && hex(name[0]) && hex(name[1]));
  }

  std::int64_t began_;
  std::vector<std::string> object_stores_;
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
