#include "connectors/store_stamp.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

namespace keldane::connectors {

namespace {

// Two seconds: the coarsest tick a store's file system keeps times at (FAT's), and how far a file
// server's clock (NFS, FUSE, virtiofs) may at most stray from ours where a time daemon keeps both.
constexpr std::int64_t kCoarsestTickNanoseconds = 2'000'000'000;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::chrono::milliseconds kMinimumSleep{1};
// The store header's file change counter.
constexpr off_t kChangeCounterOffset = 24;

std::atomic<std::int64_t> test_tick{0};
// Where the test's ticks begin: a wait for the times to tell begins a new one.
std::atomic<std::int64_t> test_tick_start{0};
std::atomic<int> time_waits{0};
std::mutex after_wait_mutex;
std::function<void()> after_wait;

std::int64_t nanoseconds_of(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * kNanosecondsPerSecond + nanoseconds;
}

// A time as the stamps see it: rounded down to the test's tick, when one is set.
struct timespec seen(struct timespec time) {
  const std::int64_t tick = test_tick.load(std::memory_order_relaxed);
  if (tick <= 0) return time;
  std::int64_t at = nanoseconds_of(time.tv_sec, time.tv_nsec);
  const std::int64_t since_start = at - test_tick_start.load(std::memory_order_relaxed);
  at -= ((since_start % tick) + tick) % tick;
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

// The clock now, as the stamps see it where `as_seen`.
std::int64_t now_on(clockid_t clock, bool as_seen = true) {
  struct timespec now {};
  ::clock_gettime(clock, &now);
  if (as_seen) now = seen(now);
  return nanoseconds_of(now.tv_sec, now.tv_nsec);
}

// The clock a write to a file takes its times from, and how long after a time stamped that clock
// must read before a write surely shows.
struct WriteClock {
  clockid_t clock = CLOCK_REALTIME;
  std::int64_t tick = kCoarsestTickNanoseconds;
};

// This kernel's own file systems stamp a write with its coarse realtime clock, cut to their
// granularity: a nanosecond, or a second where the times show none. Others (NFS, FUSE, virtiofs, FAT,
// overlays) take them from a server's clock or keep them at two seconds.
WriteClock write_clock(int fd, const FileStamp& file) {
  if (test_tick.load(std::memory_order_relaxed) > 0) return {CLOCK_REALTIME_COARSE, 1};
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return {};
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC: {
      const bool whole_seconds = file.modified_nanoseconds == 0 && file.changed_nanoseconds == 0;
      return {CLOCK_REALTIME_COARSE, whole_seconds ? kNanosecondsPerSecond : 1};
    }
    default:
      return {};
  }
}

// How long until a write could not leave `file`'s times as stamped; 0 where it already could not.
// A write sets both to the file system's clock, so it shows once that clock has passed either; a
// time far ahead of the clock was set by hand (or before the clock was set back), not by a write.
std::int64_t until_times_tell(const FileStamp& file, const WriteClock& clock) {
  const std::int64_t earliest = std::min(nanoseconds_of(file.modified_seconds, file.modified_nanoseconds),
                                         nanoseconds_of(file.changed_seconds, file.changed_nanoseconds));
  const std::int64_t now = now_on(clock.clock);
  if (earliest > now + kCoarsestTickNanoseconds) return 0;
  return std::max<std::int64_t>(0, earliest + clock.tick - now);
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
  std::int64_t latest = latest_time(stamp.store);
  if (stamp.log) latest = std::max(latest, latest_time(*stamp.log));
  // Under the test's tick, which rounds both, only a time in the tick of now.
  const std::int64_t bound = test_tick.load(std::memory_order_relaxed) > 0 ? 0 : kCoarsestTickNanoseconds;
  return latest >= now_on(CLOCK_REALTIME) - bound;
}

bool times_tell_a_write(int fd, const FileStamp& file) { return until_times_tell(file, write_clock(fd, file)) == 0; }

bool wait_until_times_tell(int fd, const FileStamp& file,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  const WriteClock clock = write_clock(fd, file);
  bool waited = false;
  for (std::int64_t left = 0; (left = until_times_tell(file, clock)) > 0;) {
    if (deadline) {
      const auto until_deadline = *deadline - std::chrono::steady_clock::now();
      if (until_deadline <= std::chrono::steady_clock::duration::zero()) break;
      left = std::min<std::int64_t>(left, std::chrono::ceil<std::chrono::nanoseconds>(until_deadline).count());
    }
    if (!waited) time_waits.fetch_add(1, std::memory_order_relaxed);
    waited = true;
    const std::int64_t tick = test_tick.load(std::memory_order_relaxed);
    if (tick > kCoarsestTickNanoseconds) {
      // A tick no file system keeps is not waited out. After every time stamped so far, and before
      // every write from now on, a new one begins: the kernel stamps writes from its coarse clock,
      // which runs behind.
      const std::int64_t start = now_on(CLOCK_REALTIME, false);
      while (now_on(CLOCK_REALTIME_COARSE, false) < start) std::this_thread::sleep_for(kMinimumSleep);
      test_tick_start.store(start, std::memory_order_relaxed);
    } else {
      // The coarse clock moves a tick at a time.
      std::this_thread::sleep_for(std::max(std::chrono::nanoseconds(left), std::chrono::nanoseconds(kMinimumSleep)));
    }
    if (tick > 0) {
      std::function<void()> hook;
      {
        std::lock_guard lock(after_wait_mutex);
        hook = after_wait;
      }
      if (hook) hook();
    }
  }
  return waited;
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
  test_tick_start.store(0, std::memory_order_relaxed);
  test_tick.store(tick.count(), std::memory_order_relaxed);
}

void set_after_time_wait_for_testing(std::function<void()> hook) {
  std::lock_guard lock(after_wait_mutex);
  after_wait = std::move(hook);
}

int time_waits_for_testing() { return time_waits.load(std::memory_order_relaxed); }

}  // namespace keldane::connectors
