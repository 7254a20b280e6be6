#pragma once

// What a read took from a tool's store file and its log, kept as a digest per read, so that the
// read can prove at its end that every byte it used is still there as it was read. File times
// cannot prove it: a file system that keeps them in whole seconds (ext4 with small inodes, FAT,
// many network mounts) shows a checkpoint in the second of the read with the times of the one
// before.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace keldane::connectors {

class ReadSet {
 public:
  enum class From { Store, Log };

  ReadSet();
  ~ReadSet();
  ReadSet(const ReadSet&) = delete;
  ReadSet& operator=(const ReadSet&) = delete;

  // Keeps what was read: `size` bytes at `offset`, as handed to SQLite (zeros past the file's end).
  // False when no memory is left for it: nothing is then proven.
  bool add(From from, off_t offset, const void* bytes, std::size_t size);
  void clear();
  bool empty() const { return ranges_.empty(); }

  // Whether every range reads now as it was read, from the store at `store_fd` and the log at
  // `log_fd`; log ranges that end past `log_end` (frames past the last commit the read used, which
  // a writer may go on writing) are passed over.
  bool still_as_read(int store_fd, int log_fd, off_t log_end) const;

 private:
  using Digest = std::array<unsigned char, 16>;
  struct Range {
    From from;
    std::uint32_t size;
    off_t offset;
    Digest digest;
  };
  bool digest_of(const void* bytes, std::size_t size, Digest& digest) const;

  struct Hasher;
  Hasher* hasher_;
  std::vector<Range> ranges_;
};

}  // namespace keldane::connectors
