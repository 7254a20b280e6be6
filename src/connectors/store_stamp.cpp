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
  const ssize_t got = ::pread(log_fd, stamp.log_header.data(), stamp.log_header.size(), 0);
  if (got < 0) return std::nullopt;
  for (auto i = static_cast<std::size_t>(got); i < stamp.log_header.size(); ++i) stamp.log_header[i] = 0;
  return stamp;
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
