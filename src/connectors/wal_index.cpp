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

// SQLite's wal-index layout (its file format): two copies of a 48-byte header, the checkpoint
// information, then per region the page numbers of 4096 frames (fewer in the first, which holds the
// headers) and a hash table of 8192 two-byte slots.
constexpr std::size_t kHeaderCopySize = 48;
constexpr std::size_t kCheckpointInfo = 2 * kHeaderCopySize;
constexpr std::size_t kIndexHeaderSize = 136;
constexpr std::uint32_t kFramesPerRegion = 4096;
constexpr std::uint32_t kFramesInFirstRegion = kFramesPerRegion - kIndexHeaderSize / 4;
constexpr std::uint32_t kHashSlots = 2 * kFramesPerRegion;
constexpr std::size_t kRegionSize = kFramesPerRegion * 4 + kHashSlots * 2;
constexpr std::uint32_t kIndexVersion = 3007000;
constexpr std::uint32_t kReadMarkNotUsed = 0xffffffff;

void put32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

// SQLite's checksum of the index header, over words in this machine's order.
void sum_header(const unsigned char* header, std::size_t size, std::uint32_t out[2]) {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    std::uint32_t words[2];
    std::memcpy(words, header + at, sizeof words);
    first += words[0] + second;
    second += words[1] + first;
  }
  out[0] = first;
  out[1] = second;
}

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

void WalIndex::fill(const LogFrames& frames) {
  if (kind_ != Kind::Private || static_cast<std::size_t>(region_size_) != kRegionSize) return;
  const std::uint32_t count = frames.count();
  const std::size_t regions =
      1 + (count > kFramesInFirstRegion ? (count - kFramesInFirstRegion + kFramesPerRegion - 1) / kFramesPerRegion : 0);
  forget();
  while (private_.size() < regions) private_.push_back(std::make_unique<unsigned char[]>(kRegionSize));
  for (std::uint32_t frame = 1; frame <= count; ++frame) {
    const bool first_region = frame <= kFramesInFirstRegion;
    const std::size_t region = first_region ? 0 : 1 + (frame - kFramesInFirstRegion - 1) / kFramesPerRegion;
    const std::uint32_t zero = first_region ? 0 : kFramesInFirstRegion + static_cast<std::uint32_t>(region - 1) * kFramesPerRegion;
    unsigned char* base = private_[region].get();
    unsigned char* pages = base + (first_region ? kIndexHeaderSize : 0);
    unsigned char* hash = base + kFramesPerRegion * 4;
    const std::uint32_t slot_value = frame - zero;  // from 1 within the region
    const std::uint32_t page = frames.pages[frame - 1];
    put32(pages + (slot_value - 1) * 4, page);
    std::uint32_t key = (page * 383u) & (kHashSlots - 1);
    std::uint16_t taken = 0;
    for (std::memcpy(&taken, hash + key * 2, 2); taken != 0; std::memcpy(&taken, hash + key * 2, 2)) {
      key = (key + 1) & (kHashSlots - 1);
    }
    const auto value = static_cast<std::uint16_t>(slot_value);
    std::memcpy(hash + key * 2, &value, 2);
  }
  unsigned char header[kHeaderCopySize] = {};
  put32(header, kIndexVersion);
  put32(header + 8, ++builds_);  // iChange: SQLite drops its cached pages when the header differs
  header[kIsInitByte] = 1;
  header[13] = frames.big_endian_sums() ? 1 : 0;
  if (count > 0) {
    const std::uint32_t size = frames.page_size;
    const auto stored_size = static_cast<std::uint16_t>((size & 0xff00) | (size >> 16));
    std::memcpy(header + 14, &stored_size, 2);
  }
  put32(header + kMaxFrameField, count);
  put32(header + 20, count > 0 ? frames.database_pages : 0);
  const LogChecksum last = frames.sum_before(count + 1);
  put32(header + 24, last.first);
  put32(header + 28, last.second);
  std::memcpy(header + kSaltField, frames.header.data() + 16, 8);
  std::uint32_t sum[2];
  sum_header(header, 40, sum);
  put32(header + 40, sum[0]);
  put32(header + 44, sum[1]);
  unsigned char* first = private_[0].get();
  std::memcpy(first + kHeaderCopySize, header, kHeaderCopySize);
  std::memcpy(first, header, kHeaderCopySize);
  // The checkpoint information: nothing copied back, read mark 1 at the last frame, as recovery
  // leaves them.
  unsigned char* info = first + kCheckpointInfo;
  put32(info, 0);
  put32(info + 4, 0);
  for (int mark = 1; mark < 5; ++mark) put32(info + 4 + 4 * mark, mark == 1 && count > 0 ? count : kReadMarkNotUsed);
  put32(info + 32, count);  // nBackfillAttempted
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
