#pragma once

// The log index (wal-index) of one connection to a tool's store. SQLite's unix VFS opens the
// index file (-shm) with O_CREAT and truncates it when no other connection holds it; neither may
// happen in a tool's folder. So the index is shared through the tool's -shm only while a live
// connection of the tool holds it; otherwise it lives in this connection's memory, and SQLite
// builds it from the log as it does for a connection in exclusive locking mode.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/log_frames.hpp"
#include "platform/process_fd.hpp"

namespace keldane::connectors {

// Takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) an open-file-description lock on the byte range
// without waiting; 0 or -1 with errno, as fcntl.
int set_lock(int fd, short type, off_t start, off_t length);
// Whether a connection other than this descriptor's holds the byte.
bool held_elsewhere(int fd, off_t byte);

class WalIndex {
 public:
  enum class Kind { Unmapped, Shared, Private };

  WalIndex() = default;
  ~WalIndex() { unmap(); }
  WalIndex(const WalIndex&) = delete;
  WalIndex& operator=(const WalIndex&) = delete;

  // What sqlite3_io_methods.xShmMap does. The first call decides the kind: Shared only when
  // `may_share` (the store's shared lock is held) and another connection holds a -shm that holds a
  // region; it is opened for writing only then. A shared region not there yet answers SQLITE_BUSY;
  // a -shm that is no regular file, SQLITE_IOERR_SHMOPEN.
  int map(const std::string& store, bool may_share, int region, int size, bool extend, void volatile** out);
  // xShmLock: the tool's lock bytes when shared; a private index has no other user.
  int lock(int offset, int count, int flags);
  // xShmUnmap. Nothing is ever deleted.
  void unmap();

  Kind kind() const { return kind_; }
  // Whether SQLite has built the private index from the log (the header's isInit byte).
  bool built() const;
  // The last frame of the log that the built private index holds (its header's mxFrame).
  std::uint32_t last_frame() const;
  // Forgets the private index, so that it is built again from the log on SQLite's next read.
  void forget();
  // Builds the private index from `frames`, in the form SQLite's own recovery gives it, so that
  // SQLite never reads the log whole itself. REQUIRES: a private index.
  void fill(const LogFrames& frames);
  // Whether the -shm path still names the file this shared index maps, and the file is not cut
  // short of what is mapped.
  bool still_in_place() const;
  // Whether the shared index was found cut short under a read, which then read zeros in its place.
  bool cut() const;
  // The salts of the log a shared index describes, as its header holds them (bytes 16 to 24 of the
  // log's own header); none for a private index or one that describes no frame.
  std::optional<std::array<unsigned char, 8>> shared_log_salts() const;

 private:
  // Shares the tool's -shm at `path` when a live connection holds it and it holds a region. False
  // when something other than a regular file lies at the name: no tool's index, nothing to read.
  bool share_if_live(const std::string& path, int size);

  Kind kind_ = Kind::Unmapped;
  std::string path_;
  platform::UniqueFd shm_;
  int region_size_ = 0;
  std::uint32_t builds_ = 0;
  std::atomic<bool> cut_{false};
  std::vector<void*> mapped_;
  std::vector<std::unique_ptr<unsigned char[]>> private_;
};

}  // namespace keldane::connectors
