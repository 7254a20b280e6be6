#pragma once

// A store whose log (-wal) no live connection indexes is read from a private copy of the store and
// its log, below the application's data folder. A writer that keeps its index in memory (exclusive
// locking mode) changes both files while they are copied, so a copy counts only when the source
// looked the same before and after it.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.hpp"

namespace keldane::connectors {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// What a store's files look like at one moment.
struct SourceStamp {
  FileStamp database;
  std::optional<FileStamp> log;
  // Salt-1 and salt-2 of the log header: a writer that restarts its log from the top changes them
  // without changing the log's size.
  std::array<unsigned char, 8> log_salts{};
  bool operator==(const SourceStamp&) const = default;
};

// The store's files as they are now; an error when they cannot be looked at.
Result<SourceStamp> stamp_source(const std::filesystem::path& database);

// Above this a store and its log are not copied: a log of gigabytes copied on every read costs
// seconds and as much disk.
inline constexpr std::uint64_t kPrivateCopyLimit = std::uint64_t{512} << 20;

// Puts another copy limit in place while it lives, for tests.
class ScopedPrivateCopyLimit {
 public:
  explicit ScopedPrivateCopyLimit(std::uint64_t bytes);
  ~ScopedPrivateCopyLimit();
  ScopedPrivateCopyLimit(const ScopedPrivateCopyLimit&) = delete;
  ScopedPrivateCopyLimit& operator=(const ScopedPrivateCopyLimit&) = delete;

 private:
  std::uint64_t previous_;
};

// A copied store in a private folder of its own (0700, files 0600); the folder goes with this object.
class PrivateCopy {
 public:
  PrivateCopy(std::filesystem::path database, SourceStamp source);
  ~PrivateCopy();
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  const std::filesystem::path& database() const { return database_; }
  // The source as it was when it was copied.
  const SourceStamp& source() const { return source_; }
  // Marks the folder as in use, so that no sweep takes it for one left by a reader that died.
  void mark_in_use() const;

 private:
  std::filesystem::path database_;
  SourceStamp source_;
};

// The store and its log copied below the application's data folder. Null when the source changed
// while it was copied or no longer has a log: the caller decides again. An error when it cannot be
// copied, or is over the copy limit. Nothing is left behind on failure.
Result<std::unique_ptr<PrivateCopy>> copy_store_privately(const std::filesystem::path& database);

}  // namespace keldane::connectors
