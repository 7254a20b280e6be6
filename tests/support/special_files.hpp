#pragma once

// Files that are no regular file, made at a name where a reader expects one: what anyone who can
// write a tool's folder may leave there.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace keldane::test_support {

enum class SpecialFile { Fifo, Socket, Device, Folder, Link };

inline constexpr SpecialFile kSpecialFiles[] = {SpecialFile::Fifo, SpecialFile::Socket, SpecialFile::Device,
                                                SpecialFile::Folder, SpecialFile::Link};

inline std::string_view name_of(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::Fifo: return "a FIFO";
    case SpecialFile::Socket: return "a socket";
    case SpecialFile::Device: return "a device node";
    case SpecialFile::Folder: return "a folder";
    case SpecialFile::Link: return "a link to a regular file";
  }
  return "";
}

// Puts `kind` at `path`, in place of whatever was there; false where it cannot be made (a device
// node needs root). A link points at a regular file beside the path.
inline bool make_special_file(const std::filesystem::path& path, SpecialFile kind) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  switch (kind) {
    case SpecialFile::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case SpecialFile::Device: return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;  // /dev/zero's
    case SpecialFile::Folder: return std::filesystem::create_directory(path, ignored);
    case SpecialFile::Link: {
      const auto target = path.string() + ".target";
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      ::close(fd);
      return ::symlink(target.c_str(), path.c_str()) == 0;
    }
    case SpecialFile::Socket: {
      // Bound under a short name (a socket's name has room for 107 bytes), then moved into place.
      char folder[] = "/tmp/keldane-socket-XXXXXX";
      if (::mkdtemp(folder) == nullptr) return false;
      const std::string bound = std::string(folder) + "/s";
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, bound.c_str(), bound.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      const bool made = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                        ::rename(bound.c_str(), path.c_str()) == 0;
      ::close(fd);  // the socket's name stays
      ::rmdir(folder);
      return made;
    }
  }
  return false;
}

}  // namespace keldane::test_support
