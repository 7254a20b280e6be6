#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldane::platform {

enum class FileErrorKind {
  AlreadyExists,  // create_new found the path taken
  NotFound,
  NotRegular,      // a folder, device, pipe, ...
  SymlinkRefused,  // FollowSymlinks::No and the path is a symbolic link
  TooLarge,
  Other,
};

struct FileError {
  FileErrorKind kind = FileErrorKind::Other;
  std::string message{};  // ends with the system's error text where there is one

  // Lets KELDANE_TRY pass the text on where the kind does not matter.
  operator std::string() const { return message; }
};

template <class T>
using FileResult = std::expected<T, FileError>;

enum class FollowSymlinks { No, Yes };

// Creates `path` only if nothing is there, writes `bytes`, syncs file and folder. A failed write
// removes the half-written file.
FileResult<void> create_new(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Writes a uniquely named temporary file beside `path`, syncs it and renames it over `path`, then
// syncs the folder: readers see the old or the new contents, never a mix.
FileResult<void> replace_atomically(const std::string& path, std::string_view bytes,
                                    mode_t mode = 0600);

// The whole file, if it is a regular file of at most `max_bytes`.
FileResult<std::string> read_file_capped(const std::string& path, std::size_t max_bytes,
                                         FollowSymlinks follow = FollowSymlinks::No);

struct FileWindow {
  std::string bytes{};
  std::uint64_t offset = 0;     // where `bytes` starts
  std::uint64_t file_size = 0;  // at the time of reading
};

// Up to `length` bytes from `offset` (fewer near the end), without reading the rest of the file.
FileResult<FileWindow> read_window(const std::string& path, std::uint64_t offset,
                                   std::size_t length, FollowSymlinks follow = FollowSymlinks::No);

// The last `length` bytes (or the whole file if it is shorter).
FileResult<FileWindow> read_tail(const std::string& path, std::size_t length,
                                 FollowSymlinks follow = FollowSymlinks::No);

// Creates the folder and any missing parents with mode 0700; folders already there keep their mode.
Status ensure_private_dir(const std::string& path);

}  // namespace keldane::platform
