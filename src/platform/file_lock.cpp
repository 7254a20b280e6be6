#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/process_fd.hpp"

namespace keldane::platform {
namespace {

bool lock_now(int fd, int how) {
  while (::flock(fd, how | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

FileLease::FileLease(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

FileLease::FileLease(FileLease&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLease& FileLease::operator=(FileLease&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLease::~FileLease() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<FileLease>> FileLease::try_acquire(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail("cannot open lock file " + path + ": " + errno_text(errno));
  if (lock_now(fd.get(), LOCK_EX)) return std::optional<FileLease>(FileLease(path, fd.release()));
  if (errno == EWOULDBLOCK) return std::optional<FileLease>();
  return fail("cannot lock " + path + ": " + errno_text(errno));
}

Result<std::optional<FileLease>> FileLease::acquire_with_retry(const std::string& path,
                                                               int attempts,
                                                               std::chrono::milliseconds interval) {
  for (int attempt = 1;; ++attempt) {
    auto lease = KELDANE_TRY(try_acquire(path));
    if (lease || attempt >= attempts) return lease;
    std::this_thread::sleep_for(interval);
  }
}

LockState probe_lock(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return errno == ENOENT ? LockState::Free : LockState::Unknown;
  // Shared, so that two probes never see each other as a holder.
  if (lock_now(fd.get(), LOCK_SH)) return LockState::Free;  // released when fd closes
  return errno == EWOULDBLOCK ? LockState::Held : LockState::Unknown;
}

}  // namespace keldane::platform
