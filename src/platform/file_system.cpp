#include "platform/file_system.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace keldane::platform {
namespace {

OpenedFd opened(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

}  // namespace

OpenedFd FileSystem::create_new(const std::string& path, mode_t mode) {
  return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
}

OpenedFd FileSystem::create_temporary(std::string& path_template) {
  return opened(::mkostemp(path_template.data(), O_CLOEXEC));
}

int FileSystem::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

int FileSystem::sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int FileSystem::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FileSystem::sync_folder(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // Some file systems cannot sync a folder at all; that is not a failure of this write.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

OpenedFd FileSystem::open_lock_file(const std::string& path, LockFileOpen how) {
  if (how == LockFileOpen::ExistingOnly) return opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return opened(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

int FileSystem::lock(int fd, LockMode mode) {
  const int how = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

FileSystem& file_system() { return Replaceable<FileSystem>::current(); }

}  // namespace keldane::platform
