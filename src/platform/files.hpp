#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/file_system.hpp"

namespace keldane::platform {

enum class FileErrorKind {
  AlreadyExists,  // create_new found the path taken
  NotFound,
  NotRegular,      // a folder, device, pipe, ...
  SymlinkRefused,  // FollowSymlinks::No and the path is a symbolic link, or a link in the data folder
  TooLarge,
  Other,
};

struct FileError {
  FileErrorKind kind = FileErrorKind::Other;
  std::string message{};  // ends with the system's error text where there is one
  std::optional<FileStep> step{};  // which step of a write or a lease failed
  int code = 0;                    // the system's errno, where the failure has one
  // How much of the path a walk below a folder took before it failed ("a/b" of "a/b/c"), where known.
  std::optional<std::string> at{};

  // Lets KELDANE_TRY pass the text on where the kind does not matter.
  operator std::string() const { return message; }
};

template <class T>
using FileResult = std::expected<T, FileError>;

enum class FollowSymlinks { No, Yes };

// A write whose new contents stand under their name. Once the name is in place the file is the
// record, so a folder that cannot be synced afterwards is only a warning: failing the write would
// tell the caller that nothing was recorded when it was.
struct Written {
  std::optional<std::string> warning{};
};

// Creates `path` only if nothing is there, writes `bytes`, syncs file and folder. A failed write
// removes the half-written file.
FileResult<Written> create_new(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Writes a uniquely named temporary file beside `path`, syncs it, renames it over `path` and syncs
// the folder, in that order: readers see the old or the new contents, never a mix, and a crash
// cannot leave the new name pointing at unsynced data.
FileResult<Written> replace_atomically(const std::string& path, std::string_view bytes,
                                       mode_t mode = 0600);

// A ledger's own words for a failed replace, by the step that failed: the temporary file, its
// contents (write or sync), or putting it in place.
struct ReplaceFailureTexts {
  std::string_view temporary;
  std::string_view contents;
  std::string_view rename;
};
std::string_view replace_failure_text(const FileError& error, const ReplaceFailureTexts& texts);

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

// Inside the application's data folder no link is followed, whatever `FollowSymlinks` says: a
// folder or file there that is a link is refused by name (SymlinkRefused), so nothing is read or
// written elsewhere through it. Every call below takes its path that way; a path outside the data
// folder is the caller's and is taken as it stands.

// Creates the folder and any missing parents with mode 0700; folders already there keep their mode.
FileResult<void> ensure_private_dir(const std::string& path);

// Creates an empty private file if nothing is there. Anything there but a regular file is refused.
FileResult<void> ensure_private_file(const std::string& path);

// Removes the file; one already gone is no failure.
FileResult<void> remove_file(const std::string& path);

// The folder held open, for calls that take names inside it.
FileResult<UniqueFd> open_folder(const std::string& path);

// The folder that holds `path`, held open, and the name of `path` in it.
struct InFolder {
  UniqueFd folder;
  std::string name;
};
FileResult<InFolder> open_parent(const std::string& path);

// The names in the folder, "." and ".." left out.
FileResult<std::vector<std::string>> folder_names(const std::string& path);

// What is at `path`, without following a link there; inside the data folder a link there is
// refused by name, as one on the way is.
FileResult<struct stat> status_of(const std::string& path);

// The one door for reading below a folder whose contents someone else writes (a workspace, the data
// folder): `relative` is reached from the open `folder` without following any link, on the way or at
// its end, and without leaving the folder; openat2's RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH where the
// kernel has it, else one name at a time with O_NOFOLLOW. A link met is refused by name
// (SymlinkRefused, with `at` the part of `relative` that is a link; `at` is the whole path when the
// link is its last name). `flags` are those of the last name's open (O_DIRECTORY for a folder).
FileResult<UniqueFd> open_beneath(int folder, std::string_view relative, int flags);

// The folder that holds `relative` below `folder`, reached through open_beneath, and the last name.
FileResult<InFolder> open_parent_beneath(int folder, std::string_view relative);

// A regular file below `folder`, reached through open_beneath without waiting on a pipe, with what
// fstat saw at its open: a reader goes no further than that size. Anything else is NotRegular.
struct RegularFile {
  UniqueFd fd;
  struct stat info {};
};
FileResult<RegularFile> open_regular_beneath(int folder, std::string_view relative);

// A link refused at `path`, named.
FileError link_refusal(const std::string& path);

// The caller's words for a failure, and where a link of the data folder was refused, which one.
std::string failure_text(std::string_view text, const FileError& error);

}  // namespace keldane::platform
