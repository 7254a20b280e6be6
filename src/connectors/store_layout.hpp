#pragma once

// How a tool's SQLite store is read without writing anything in the tool's folder. SQLite opens a
// store's log (-wal) and log index (-shm) with O_CREAT even on a read-only connection, deletes the log
// of an empty store, and rebuilds an index that no connection holds; which of that it does depends on
// header bytes that a damaged store may carry in any combination. So a store is opened as it stands
// only in the two layouts where none of that can happen.

#include <filesystem>

namespace keldane::connectors {

enum class StoreLayout {
  // Opened as it stands, with SQLite's locks: the log and its index are in place and a live
  // connection holds the index, or the store is in rollback-journal mode with no log beside it.
  InPlace,
  // Only the main file is opened, read-only and without locks: there is no log, so it holds every
  // row, and no header value makes SQLite look for another file.
  Immutable,
  // A log whose index no live connection holds: read from a private copy.
  PrivateCopy,
};

// REQUIRES: no connection of this process is open in place on the store. The decision opens and
// closes the store's files, and closing any descriptor of a file drops every lock this process
// holds on it.
StoreLayout store_layout(const std::filesystem::path& database);

// True when an open connection of any process, this one included, holds the log index. SQLite's
// unix VFS keeps a read lock on the index's "dead man switch" byte for as long as a connection has
// it mapped; a stale index left by a crashed tool has no lock. Same REQUIRES as above.
bool log_index_held(const std::filesystem::path& index);

}  // namespace keldane::connectors
