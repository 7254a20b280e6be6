#pragma once

// What a tool's store and its log look like at one moment, to tell whether a writer touched them
// since. Times alone cannot: a file system keeps them at a clock tick (Debian 12's kernel on ext4,
// NFS, FUSE and virtiofs), and a write in the tick of the last one leaves them as they were. So
// the stamp also holds what a writer must change whatever the clock: a log grows, or restarts
// from the top with new salts in its header, before a checkpoint can rewrite the store in place;
// a commit in rollback mode moves the store header's file change counter. Where no log holds a
// commit, what the store alone shows of it is its times; a reader waits until they can tell.

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace keldane::connectors {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

inline constexpr std::size_t kLogHeaderSize = 32;

struct StoreStamp {
  FileStamp store;
  // Absent when no log lies at its path.
  std::optional<FileStamp> log;
  // The log's header (magic, page size, checkpoint sequence, salts, checksum) as read through the
  // reader's own log descriptor; zeros where the log is shorter.
  std::array<unsigned char, kLogHeaderSize> log_header{};
  // The store header's file change counter (bytes 24 to 27).
  std::array<unsigned char, 4> change_counter{};
  bool operator==(const StoreStamp&) const = default;
};

// The store and log at their paths now. `store_fd` is the store the reader reads, `log_fd` its log
// (-1: none); a log path that names another file than it makes the stamp unusable (nullopt), as does
// a store that cannot be looked at.
std::optional<StoreStamp> stamp_store(const std::string& store, int store_fd, const std::string& log, int log_fd);

// Whether a write after `stamp` was taken could leave its times as they were: they lie within the
// coarsest tick a file system may keep them at of now. Asked right after the stamp.
bool times_too_close(const StoreStamp& stamp);

// Whether a write from now on to the file open at `fd` would surely show in its times as `file`
// holds them: the clock its file system stamps writes with has passed them (Git's rule for its index).
bool times_tell_a_write(int fd, const FileStamp& file);
// Waits until times_tell_a_write, or until `deadline` (none: no bound); true when it had to. Only a
// file written in the last tick of its file system's clock waits: a few milliseconds on this
// kernel's own file systems, two seconds on others.
bool wait_until_times_tell(int fd, const FileStamp& file,
                           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Whether the file open at `fd` is as `stamp` saw it: one fstat, for a check after every page.
bool opened_as_stamped(int fd, const FileStamp& stamp);
// Whether the log open at `fd` still has the header `stamp` saw: one read of 32 bytes.
bool log_header_as_stamped(int fd, const std::array<unsigned char, kLogHeaderSize>& header);

// Whether `path` still names the file open at `fd`; `named` is what stat gave for the path.
bool same_file(const struct stat& named, int fd);
bool same_file(const std::string& path, int fd);

// Reads `size` bytes at `offset` of `fd`, retrying on signals; the count read, or -1.
ssize_t read_at(int fd, void* buffer, std::size_t size, off_t offset);

// Makes every stamp see the files' times, and times_too_close the clock, rounded down to `tick`, as
// a file system that keeps times that coarsely would give them (a file's change time cannot be set
// back); zero turns it off. wait_until_times_tell sleeps until the next tick, as on such a file
// system, where the tick is one a file system keeps (2 s at most); past that a new tick begins at once.
void set_time_tick_for_testing(std::chrono::nanoseconds tick);
// Under the test's tick, runs `hook` each time wait_until_times_tell has begun a new tick, so that a
// test can make a tool write in it; an empty hook removes it.
void set_after_time_wait_for_testing(std::function<void()> hook);
// How many times wait_until_times_tell has waited in this process.
int time_waits_for_testing();

}  // namespace keldane::connectors
