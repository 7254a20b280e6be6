#include "connectors/store_stamp.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace keldane::connectors {

namespace {

// Coarser than any tick a store's file system keeps times at (FAT's two seconds; milliseconds on
// ext4 before multigrain times, NFS, FUSE, virtiofs), with room for a file server's clock that runs
// a little ahead of ours.
constexpr std::int64_t kCoarsestTickNanoseconds = 2'000'000'000;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// The store header's file change counter.
constexpr off_t kChangeCounterOffset = 24;

std::atomic<std::int64_t> test_tick{0};

std::int64_t nanoseconds_of(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * kNanosecondsPerSecond + nanoseconds;
}

// A time as the stamps see it: rounded down to the test's tick, when one is set.
struct timespec seen(struct timespec time) {
  const std::int64_t tick = test_tick.load(std::memory_order_relaxed);
  if (tick <= 0) return time;
  std::int64_t at = nanoseconds_of(time.tv_sec, time.tv_nsec);
  at -= ((at % tick) + tick) % tick;
  return timespec{static_cast<time_t>(at / kNanosecondsPerSecond), static_cast<long>(at % kNanosecondsPerSecond)};
}

FileStamp file_stamp(const struct stat& info) {
  const struct timespec modified = seen(info.st_mtim);
  const struct timespec changed = seen(info.st_ctim);
  return FileStamp{info.st_dev,    info.st_ino,      static_cast<std::uint64_t>(info.st_size),
                   modified.tv_sec, modified.tv_nsec, changed.tv_sec,
                   changed.tv_nsec};
}

// `size` bytes at `offset` of `fd`; zeros where the file is shorter. False when they cannot be read.
template <std::size_t size>
bool read_padded(int fd, off_t offset, std::array<unsigned char, size>& bytes) {
  const ssize_t got = read_at(fd, bytes.data(), bytes.size(), offset);
  if (got < 0) return false;
  std::fill(bytes.begin() + got, bytes.end(), 0);
  return true;
}

std::int64_t latest_time(const FileStamp& file) {
  return std::max(nanoseconds_of(file.modified_seconds, file.modified_nanoseconds),
                  nanoseconds_of(file.changed_seconds, file.changed_nanoseconds));
}

}  // namespace

ssize_t read_at(int fd, void* buffer, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

std::optional<StoreStamp> stamp_store(const std::string& store, int store_fd, const std::string& log, int log_fd) {
  StoreStamp stamp;
  struct stat info {};
  if (::stat(store.c_str(), &info) != 0) return std::nullopt;
  stamp.store = file_stamp(info);
  if (!read_padded(store_fd, kChangeCounterOffset, stamp.change_counter)) return std::nullopt;
  if (::stat(log.c_str(), &info) == 0) {
    stamp.log = file_stamp(info);
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  if (log_fd < 0) {
    if (stamp.log) return std::nullopt;  // a log came that the reader does not read
    return stamp;
  }
  if (!stamp.log || !same_file(info, log_fd)) return std::nullopt;
  if (!read_padded(log_fd, 0, stamp.log_header)) return std::nullopt;
  return stamp;
}

bool times_too_close(const StoreStamp& stamp) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now = seen(now);
  std::int64_t latest = latest_time(stamp.store);
  if (stamp.log) latest = std::max(latest, latest_time(*stamp.log));
  return latest > nanoseconds_of(now.tv_sec, now.tv_nsec) - kCoarsestTickNanoseconds;
}

bool opened_as_stamped(int fd, const FileStamp& stamp) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && file_stamp(info) == stamp;
}

bool log_header_as_stamped(int fd, const std::array<unsigned char, kLogHeaderSize>& header) {
  std::array<unsigned char, kLogHeaderSize> now{};
  return read_padded(fd, 0, now) && now == header;
}

bool same_file(const struct stat& named, int fd) {
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool same_file(const std::string& path, int fd) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && same_file(named, fd);
}

void set_time_tick_for_testing(std::chrono::nanoseconds tick) {
  test_tick.store(tick.count(), std::memory_order_relaxed);
}

}  // namespace keldane::connectors
