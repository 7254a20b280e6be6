#pragma once

// What a tool's log (-wal) holds past the last frame a reader's index holds. A transaction rolled
// back, or one not yet committed, leaves frames there with the log's salts; the next commit is
// written over them from the index's last frame on, and may neither grow the log nor change its
// header. Only a frame there that SQLite would take as a commit tells it: the log's salts, a
// checksum that continues the chain from the index's last frame, and the store's size after it.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "connectors/store_stamp.hpp"

namespace keldane::connectors {

enum class PastIndex {
  NoCommit,    // nothing SQLite would read as a commit
  Commit,      // a commit the index does not hold
  Unreadable,  // the log could not be read
};

// Reads `size` bytes at `offset` of the log; the count read, or -1.
using LogReader = std::function<ssize_t(void* buffer, std::size_t size, off_t offset)>;

// Walks the frames past `last_frame` (the index's mxFrame) of the log whose header is `header`, in
// reads growing to about a megabyte, following the checksum chain as SQLite's recovery does, until
// the first frame that does not continue it or the first commit.
PastIndex commit_past_index(const LogReader& read, const std::array<unsigned char, kLogHeaderSize>& header,
                            std::uint32_t last_frame);

}  // namespace keldane::connectors
