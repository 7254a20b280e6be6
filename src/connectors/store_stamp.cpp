#include "connectors/store_stamp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace keldane::connectors {

namespace {

FileStamp file_stamp(const struct stat& info) {
  return FileStamp{info.st_dev,          info.st_ino,          static_cast<std::uint64_t>(info.st_size),
                   info.st_mtim.tv_sec,  info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                   info.st_ctim.tv_nsec};
}

// The log's header as read at `fd`; zeros where the log is shorter. False when it cannot be read.
bool read_log_header(int fd, std::array<unsigned char, 32>& header) {
  ssize_t got = 0;
  do {
    got = ::pread(fd, header.data(), header.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  for (auto i = static_cast<std::size_t>(got); i < header.size(); ++i) header[i] = 0;
  return true;
}

}  // namespace

std::optional<StoreStamp> stamp_store(const std::string& store, const std::string& log, int log_fd) {
  StoreStamp stamp;
  struct stat info {};
  if (::stat(store.c_str(), &info) != 0) return std::nullopt;
  stamp.store = file_stamp(info);
  if (::stat(log.c_str(), &info) == 0) {
    stamp.log = file_stamp(info);
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  if (log_fd < 0) {
    if (stamp.log) return std::nullopt;  // a log came that the reader does not read
    return stamp;
  }
  if (!stamp.log || !same_file(info, log_fd)) return std::nullopt;
  if (!read_log_header(log_fd, stamp.log_header)) return std::nullopt;
  return stamp;
}

bool opened_as_stamped(int fd, const FileStamp& stamp) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && file_stamp(info) == stamp;
}

bool log_header_as_stamped(int fd, const std::array<unsigned char, 32>& header) {
  std::array<unsigned char, 32> now{};
  return read_log_header(fd, now) && now == header;
}

bool same_file(const struct stat& named, int fd) {
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool same_file(const std::string& path, int fd) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && same_file(named, fd);
}

}  // namespace keldane::connectors
