#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace keldane::platform {

enum class LockState { Free, Held, Unknown };

// An exclusive flock on a lock file, released when the lease is destroyed. The file itself stays:
// removing it would let two holders lock two different files of the same name.
class FileLease {
 public:
  FileLease(FileLease&& other) noexcept;
  FileLease& operator=(FileLease&& other) noexcept;
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;
  ~FileLease();

  // Creates the lock file (0600) if needed. nullopt: another holder has it. A failure names its
  // step: opening the file or locking it.
  static FileResult<std::optional<FileLease>> try_acquire(const std::string& path);

  // Tries `attempts` times, `interval` apart, so a short probe by someone else cannot make us give
  // up.
  static FileResult<std::optional<FileLease>> acquire_with_retry(const std::string& path, int attempts,
                                                                 std::chrono::milliseconds interval);

  const std::string& path() const { return path_; }

 private:
  FileLease(std::string path, int fd);

  std::string path_;
  int fd_ = -1;
};

// Whether someone holds the lock, without keeping it. A missing lock file is Free; Unknown when
// the file cannot be opened or locked for another reason.
LockState probe_lock(const std::string& path);

}  // namespace keldane::platform
