#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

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

std::unexpected<FileError> step_failed(FileStep step, std::string what, const std::string& path,
                                       int error) {
  auto failure = system_error(std::move(what), path, error).error();
  failure.step = step;
  return std::unexpected(std::move(failure));
}

struct StepFailure {
  FileStep step;
  int error;
};

std::optional<StepFailure> write_and_sync(FileSystem& files, UniqueFd& fd, std::string_view bytes) {
  if (const int error = files.write_all(fd.get(), bytes)) return StepFailure{FileStep::Write, error};
  if (const int error = files.sync_file(fd.get())) return StepFailure{FileStep::SyncFile, error};
  if (::close(fd.release()) != 0) return StepFailure{FileStep::SyncFile, errno};
  return std::nullopt;
}

// So the new name survives a crash as well as the contents.
Written sync_folder_of(FileSystem& files, const std::string& path) {
  if (const int error = files.sync_folder(parent_of(path))) {
    return Written{"cannot sync the folder of " + path + ": " + errno_text(error)};
  }
  return Written{};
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

FileResult<Written> create_new(const std::string& path, std::string_view bytes, mode_t mode) {
  auto& files = file_system();
  auto fd = files.create_new(path, mode);
  if (!fd) return step_failed(FileStep::CreateNew, "cannot create", path, fd.error());
  if (const auto failed = write_and_sync(files, *fd, bytes)) {
    fd->reset();
    ::unlink(path.c_str());
    return step_failed(failed->step, "cannot write", path, failed->error);
  }
  return sync_folder_of(files, path);
}

FileResult<Written> replace_atomically(const std::string& path, std::string_view bytes, mode_t mode) {
  auto& files = file_system();
  const auto slash = path.rfind('/');
  const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = parent_of(path) + "/." + name + ".tmp-XXXXXX";
  auto fd = files.create_temporary(temp);
  if (!fd) return step_failed(FileStep::CreateTemporary, "cannot create a temporary file for", path, fd.error());
  auto discard = [&](FileStep step, std::string what, int error) {
    fd->reset();
    ::unlink(temp.c_str());
    return step_failed(step, std::move(what), path, error);
  };
  if (::fchmod(fd->get(), mode) != 0) return discard(FileStep::CreateTemporary, "cannot create a temporary file for", errno);
  if (const auto failed = write_and_sync(files, *fd, bytes)) return discard(failed->step, "cannot write", failed->error);
  if (const int error = files.rename(temp, path)) return discard(FileStep::Rename, "cannot rename over", error);
  return sync_folder_of(files, path);
}

std::string_view replace_failure_text(const FileError& error, const ReplaceFailureTexts& texts) {
  if (error.step == FileStep::CreateTemporary) return texts.temporary;
  if (error.step == FileStep::Write || error.step == FileStep::SyncFile) return texts.contents;
  return texts.rename;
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
