#include "platform/tool_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace keldane::platform {

namespace {

int open_flags(ToolFileAccess access) {
  const int mode = access == ToolFileAccess::Read ? O_RDONLY : O_RDWR;
  return mode | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
}

}  // namespace

std::string not_a_regular_file_text(const std::string& path) {
  return "일반 파일이 아니어서 읽지 않았습니다: " + path;
}

std::string ToolFileRefusal::text(const std::string& path) const {
  if (not_regular) return not_a_regular_file_text(path);
  return errno_text(error) + ": " + path;
}

OpenedToolFile open_tool_file(const std::string& path, ToolFileAccess access) {
  const int flags = open_flags(access);
  UniqueFd fd(access == ToolFileAccess::Read ? ::open(path.c_str(), flags | O_NOATIME) : -1);
  if (!fd.valid() && (access != ToolFileAccess::Read || errno == EPERM)) fd.reset(::open(path.c_str(), flags));
  if (!fd.valid()) {
    const int error = errno;
    // A link at the name (O_NOFOLLOW), a socket (which no open can read) and a folder opened for
    // writing are no files to read.
    const bool not_regular = error == ELOOP || error == ENXIO || error == EISDIR;
    return std::unexpected(ToolFileRefusal{error, not_regular});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(ToolFileRefusal{errno, false});
  if (!S_ISREG(info.st_mode)) return std::unexpected(ToolFileRefusal{0, true});
  return fd;
}

}  // namespace keldane::platform
