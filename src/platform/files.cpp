#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/process_fd.hpp"

namespace keldane::platform {
namespace {

FileErrorKind kind_of(int error, FollowSymlinks follow) {
  switch (error) {
    case EEXIST:
      return FileErrorKind::AlreadyExists;
    case ENOENT:
      return FileErrorKind::NotFound;
    case ELOOP:
      return follow == FollowSymlinks::No ? FileErrorKind::SymlinkRefused : FileErrorKind::Other;
    default:
      return FileErrorKind::Other;
  }
}

std::unexpected<FileError> system_error(std::string what, const std::string& path, int error,
                                        FollowSymlinks follow = FollowSymlinks::Yes) {
  return std::unexpected(
      FileError{kind_of(error, follow), what + " " + path + ": " + errno_text(error)});
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// 0 or the errno of the first failure.
int write_all(int fd, std::string_view bytes) {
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

int fsync_and_close(UniqueFd& fd) {
  if (::fsync(fd.get()) != 0) return errno;
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

// So the new name survives a crash as well as the contents.
int sync_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // Some file systems cannot sync a folder; the rename itself has still happened.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

struct OpenRegular {
  UniqueFd fd;
  std::uint64_t size = 0;
};

FileResult<OpenRegular> open_regular(const std::string& path, FollowSymlinks follow) {
  // Non-blocking, so that opening a FIFO cannot hang us before the type check.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (follow == FollowSymlinks::No) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return system_error("cannot open", path, errno, follow);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_error("cannot read", path, errno);
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(FileError{FileErrorKind::NotRegular, path + " is not a regular file"});
  }
  return OpenRegular{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

FileResult<std::string> read_at(int fd, const std::string& path, std::uint64_t offset,
                                std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const auto n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("cannot read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

FileResult<void> create_new(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return system_error("cannot create", path, errno);
  int error = write_all(fd.get(), bytes);
  if (error == 0) error = fsync_and_close(fd);
  if (error != 0) {
    fd.reset();
    ::unlink(path.c_str());
    return system_error("cannot write", path, error);
  }
  if (const int dir_error = sync_dir(parent_of(path)); dir_error != 0) {
    return system_error("cannot sync the folder of", path, dir_error);
  }
  return {};
}

FileResult<void> replace_atomically(const std::string& path, std::string_view bytes, mode_t mode) {
  const auto dir = parent_of(path);
  const auto slash = path.rfind('/');
  const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + name + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return system_error("cannot create a temporary file for", path, errno);

  int error = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
  if (error == 0) error = write_all(fd.get(), bytes);
  if (error == 0) error = fsync_and_close(fd);
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    fd.reset();
    ::unlink(temp.c_str());
    return system_error("cannot write", path, error);
  }
  if (const int dir_error = sync_dir(dir); dir_error != 0) {
    return system_error("cannot sync the folder of", path, dir_error);
  }
  return {};
}

FileResult<std::string> read_file_capped(const std::string& path, std::size_t max_bytes,
                                         FollowSymlinks follow) {
  auto file = open_regular(path, follow);
  if (!file) return std::unexpected(std::move(file.error()));
  auto too_large = [&] {
    return std::unexpected(FileError{
        FileErrorKind::TooLarge, path + " is larger than " + std::to_string(max_bytes) + " bytes"});
  };
  if (file->size > max_bytes) return too_large();
  // One byte more than fstat saw tells a file that grew past the cap since.
  const auto expected = static_cast<std::size_t>(file->size);
  auto bytes = read_at(file->fd.get(), path, 0, expected + 1);
  if (bytes && bytes->size() > max_bytes) return too_large();
  return bytes;
}

FileResult<FileWindow> read_window(const std::string& path, std::uint64_t offset,
                                   std::size_t length, FollowSymlinks follow) {
  auto file = open_regular(path, follow);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto available = file->size > offset ? file->size - offset : 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
  auto bytes = read_at(file->fd.get(), path, offset, wanted);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return FileWindow{std::move(*bytes), offset, file->size};
}

FileResult<FileWindow> read_tail(const std::string& path, std::size_t length,
                                 FollowSymlinks follow) {
  auto file = open_regular(path, follow);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto offset = file->size > length ? file->size - length : 0;
  auto bytes = read_at(file->fd.get(), path, offset, static_cast<std::size_t>(file->size - offset));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return FileWindow{std::move(*bytes), offset, file->size};
}

Status ensure_private_dir(const std::string& path) {
  if (path.empty()) return fail("cannot create a folder without a name");
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const auto prefix = path.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (error == EEXIST) return fail("cannot create folder " + prefix + ": not a folder");
    return fail("cannot create folder " + prefix + ": " + errno_text(error));
  }
  return {};
}

}  // namespace keldane::platform
