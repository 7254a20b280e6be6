#include "connectors/store_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/process_fd.hpp"

namespace keldane::connectors {

namespace {

// The unix VFS's lock bytes in the index: eight at 120, then the dead man switch.
constexpr off_t kDeadManSwitchByte = 120 + 8;

bool exists(const std::filesystem::path& path) {
  struct stat info {};
  // Anything but a clear "not there" counts as there: the safer layouts follow from it.
  return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// "SQLite format 3\0", then the read and write versions at 18 and 19 both 1 (rollback journal). A
// write version of 2 makes SQLite open the log, whatever the read version says.
bool rollback_journal_header(const std::filesystem::path& database) {
  platform::UniqueFd fd(::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  std::array<char, 20> header{};
  if (::pread(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) return false;
  return std::string_view(header.data(), 16) == std::string_view("SQLite format 3\0", 16) && header[18] == 1 &&
         header[19] == 1;
}

}  // namespace

bool log_index_held(const std::filesystem::path& index) {
  platform::UniqueFd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // An open-file-description probe also sees the locks of this process's own connections, which a
  // plain F_GETLK passes over as its own.
  auto probe = [&](int command) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kDeadManSwitchByte;
    lock.l_len = 1;
    if (::fcntl(fd.get(), command, &lock) != 0) return -1;
    return lock.l_type == F_UNLCK ? 0 : 1;
  };
  int held = probe(F_OFD_GETLK);
  if (held < 0 && errno == EINVAL) held = probe(F_GETLK);
  return held == 1;
}

StoreLayout store_layout(const std::filesystem::path& database) {
  const std::string name = database.string();
  if (exists(name + "-wal")) return log_index_held(name + "-shm") ? StoreLayout::InPlace : StoreLayout::PrivateCopy;
  // Rollback-journal stores are read with SQLite's locks, so a running tool's commit is never read
  // half-written; a read-only connection creates nothing beside them and refuses a hot journal.
  return rollback_journal_header(database) ? StoreLayout::InPlace : StoreLayout::Immutable;
}

}  // namespace keldane::connectors
