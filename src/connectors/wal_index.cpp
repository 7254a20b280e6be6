#include "connectors/wal_index.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "connectors/cut_mapping_guard.hpp"
#include "connectors/store_stamp.hpp"
#include "platform/tool_file.hpp"

namespace keldane::connectors {

namespace {

// The unix VFS's lock bytes in the -shm: eight from 120, then the "dead man switch" that every
// connection with the index mapped holds shared.
constexpr off_t kFirstLockByte = 120;
constexpr off_t kDeadManSwitch = kFirstLockByte + 8;
// In the index header: isInit, set once the index is built.
constexpr std::size_t kIsInitByte = 12;
// mxFrame (the log's last valid frame) and the salts copied from the log's header.
constexpr std::size_t kMaxFrameField = 16;
constexpr std::size_t kSaltField = 32;

}  // namespace

// Open-file-description locks: they conflict with the tools' own record locks, belong to this
// connection alone, and no other descriptor of the file closing in this process drops them.
int set_lock(int fd, short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

bool held_elsewhere(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool WalIndex::share_if_live(const std::string& path, int size) {
  // Looked at read-only first: a stale index left by a crash is never opened for writing, and a
  // tool starting meanwhile never finds it held.
  auto probe = platform::open_tool_file(path);
  if (!probe) return !probe.error().not_regular;
  struct stat info {};
  if (::fstat(probe->get(), &info) != 0) return true;
  // Shorter than one region, the tool has not built its index yet: there is nothing to share, and
  // the log is read as when nobody holds it.
  if (info.st_size < size || !held_elsewhere(probe->get(), kDeadManSwitch)) return true;
  // A live connection holds it: this reader sets its read mark in it, as every reader of a live
  // index does.
  auto fd = platform::open_tool_file(path, platform::ToolFileAccess::ReadWrite);
  if (!fd) return !fd.error().not_regular;
  if (!same_file(info, fd->get()) || set_lock(fd->get(), F_RDLCK, kDeadManSwitch, 1) != 0 ||
      !held_elsewhere(fd->get(), kDeadManSwitch)) {
    return true;
  }
  kind_ = Kind::Shared;
  path_ = path;
  shm_ = std::move(*fd);
  return true;
}

int WalIndex::map(const std::string& store, bool may_share, int region, int size, bool,
                  void volatile** out) {
  *out = nullptr;
  if (kind_ == Kind::Unmapped) {
    kind_ = Kind::Private;
    region_size_ = size;
    if (may_share && size % ::sysconf(_SC_PAGESIZE) == 0 && !share_if_live(store + "-shm", size)) {
      kind_ = Kind::Unmapped;
      return SQLITE_IOERR_SHMOPEN;
    }
  }
  if (size != region_size_ || region < 0) return SQLITE_IOERR_SHMMAP;
  const auto index = static_cast<std::size_t>(region);
  if (kind_ == Kind::Private) {
    while (private_.size() <= index) private_.push_back(std::make_unique<unsigned char[]>(size));
    *out = private_[index].get();
    return SQLITE_OK;
  }
  if (index < mapped_.size() && mapped_[index] != nullptr) {
    *out = mapped_[index];
    return SQLITE_OK;
  }
  struct stat info {};
  if (::fstat(shm_.get(), &info) != 0) return SQLITE_IOERR_SHMSIZE;
  const off_t end = static_cast<off_t>(region + 1) * size;
  // Growing the tool's index is the tool's to do. SQLite takes any success, even SQLITE_READONLY,
  // as a region it may use; a region not there yet is "busy, try again", as SQLite's own
  // read-only index answers.
  if (info.st_size < end) return SQLITE_BUSY;
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, shm_.get(),
                    end - size);
  if (at == MAP_FAILED) return SQLITE_IOERR_SHMMAP;
  if (!guard_mapping(at, static_cast<std::size_t>(size), &cut_)) {
    ::munmap(at, static_cast<std::size_t>(size));
    return SQLITE_IOERR_SHMMAP;
  }
  if (mapped_.size() <= index) mapped_.resize(index + 1, nullptr);
  mapped_[index] = at;
  *out = at;
  return SQLITE_OK;
}

int WalIndex::lock(int offset, int count, int flags) {
  if (kind_ != Kind::Shared) return SQLITE_OK;
  // Nothing found through an index cut short is sound: no lock of the tool's is taken for it.
  if (cut() && (flags & SQLITE_SHM_LOCK) != 0) return SQLITE_BUSY;
  short type = F_UNLCK;
  if ((flags & SQLITE_SHM_LOCK) != 0) type = (flags & SQLITE_SHM_EXCLUSIVE) != 0 ? F_WRLCK : F_RDLCK;
  if (set_lock(shm_.get(), type, kFirstLockByte + offset, count) == 0) return SQLITE_OK;
  return errno == EAGAIN || errno == EACCES ? SQLITE_BUSY : SQLITE_IOERR_LOCK;
}

void WalIndex::unmap() {
  for (void* at : mapped_) {
    if (at == nullptr) continue;
    unguard_mapping(at);
    ::munmap(at, static_cast<std::size_t>(region_size_));
  }
  mapped_.clear();
  private_.clear();
  shm_.reset();  // lets go of its locks with it
  kind_ = Kind::Unmapped;
  cut_.store(false, std::memory_order_release);
}

bool WalIndex::built() const { return kind_ == Kind::Private && !private_.empty() && private_[0][kIsInitByte] != 0; }

std::uint32_t WalIndex::last_frame() const {
  if (!built()) return 0;
  std::uint32_t frames = 0;
  std::memcpy(&frames, private_[0].get() + kMaxFrameField, sizeof frames);
  return frames;
}

void WalIndex::forget() {
  for (auto& region : private_) std::memset(region.get(), 0, static_cast<std::size_t>(region_size_));
}

std::optional<std::array<unsigned char, 8>> WalIndex::shared_log_salts() const {
  if (kind_ != Kind::Shared || mapped_.empty() || mapped_[0] == nullptr) return std::nullopt;
  const auto* header = static_cast<const volatile unsigned char*>(mapped_[0]);
  std::uint32_t frames = 0;
  std::memcpy(&frames, const_cast<const unsigned char*>(header) + kMaxFrameField, sizeof frames);
  if (frames == 0) return std::nullopt;
  std::array<unsigned char, 8> salts{};
  for (std::size_t i = 0; i < salts.size(); ++i) salts[i] = header[kSaltField + i];
  return salts;
}

bool WalIndex::still_in_place() const {
  if (kind_ != Kind::Shared) return true;
  // Cut short, even where nothing touched the lost pages yet, it is no longer the index it was.
  struct stat info {};
  return !cut() && same_file(path_, shm_.get()) && ::fstat(shm_.get(), &info) == 0 &&
         info.st_size >= static_cast<off_t>(mapped_.size()) * region_size_;
}

bool WalIndex::cut() const { return cut_.load(std::memory_order_acquire); }

}  // namespace keldane::connectors
