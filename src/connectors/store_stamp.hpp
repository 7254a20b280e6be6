#pragma once

// What a tool's store and its log look like at one moment, to tell whether a writer touched them
// since. A writer that changes either file changes its size or its times (on file systems with
// fine-grained times, any change after a look gives a later time); one that restarts its log from
// the top changes the salts in the log's header without changing its size.

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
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

struct StoreStamp {
  FileStamp store;
  // Absent when no log lies at its path.
  std::optional<FileStamp> log;
  // The log's header (magic, page size, checkpoint sequence, salts, checksum) as read through the
  // reader's own log descriptor; zeros where the log is shorter.
  std::array<unsigned char, 32> log_header{};
  bool operator==(const StoreStamp&) const = default;
};

// The store and log at their paths now. `log_fd` is the log the reader reads (-1: none); a log path
// that names another file than it makes the stamp unusable (nullopt), as does a store that cannot
// be looked at.
std::optional<StoreStamp> stamp_store(const std::string& store, const std::string& log, int log_fd);

// Whether the file open at `fd` is as `stamp` saw it: one fstat, for a check after every page.
bool opened_as_stamped(int fd, const FileStamp& stamp);
// Whether the log open at `fd` still has the header `stamp` saw: one read of 32 bytes.
bool log_header_as_stamped(int fd, const std::array<unsigned char, 32>& header);

// Whether `path` still names the file open at `fd`; `named` is what stat gave for the path.
bool same_file(const struct stat& named, int fd);
bool same_file(const std::string& path, int fd);

}  // namespace keldane::connectors
