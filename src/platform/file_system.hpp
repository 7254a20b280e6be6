#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "base/replaceable.hpp"
#include "platform/process_fd.hpp"

namespace keldane::platform {

// The steps of a durable write and of taking a lease, so a failure can say which one failed.
enum class FileStep {
  CreateNew,        // the file itself, refused when the name is taken
  CreateTemporary,  // the temporary file of a replace
  Write,
  SyncFile,
  Rename,
  SyncFolder,
  OpenLock,
  Lock,
};

enum class LockMode { Exclusive, Shared };
enum class LockFileOpen { CreateIfMissing, ExistingOnly };

// A descriptor, or the errno of the failure.
using OpenedFd = std::expected<UniqueFd, int>;

// The calls that durable writes and leases make. They go through one replaceable object so a test
// can make any single step fail (the suite runs as root, where permissions cannot). The calls
// that return int give 0 or the errno of the failure. Names are taken inside a folder held open
// (`folder`), so nothing on the way to it can be swapped for a link once it is held.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual OpenedFd create_new(int folder, const std::string& name, mode_t mode);
  // Fills the trailing "XXXXXX" of `name_template` with a name no one else has.
  virtual OpenedFd create_temporary(int folder, std::string& name_template);
  virtual int write_all(int fd, std::string_view bytes);
  virtual int sync_file(int fd);
  virtual int rename(int folder, const std::string& from, const std::string& to);
  virtual int sync_folder(int folder);
  // Never follows a symbolic link at `name`.
  virtual OpenedFd open_lock_file(int folder, const std::string& name, LockFileOpen how);
  // Does not wait: EWOULDBLOCK when another open file holds the lock.
  virtual int lock(int fd, LockMode mode);
};

// The real file system, unless a test has put another in its place.
FileSystem& file_system();

// Puts another file system in place while it lives, for tests.
using ScopedFileSystem = Replaceable<FileSystem>::Scoped;

}  // namespace keldane::platform
