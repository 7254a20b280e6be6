#pragma once

// An SQLite VFS through which a tool's store is read where it lies, with nothing in the tool's
// folder created, written, truncated or removed:
// - every file is opened O_RDONLY and never created; a log (-wal) that is not there reads as empty;
// - delete, truncate and write are refused, whatever SQLite decides from the store's header;
// - the log index is the tool's -shm only while a live connection holds it, else this
//   connection's memory (see wal_index.hpp); a shared index is read only with the log it describes;
// - with an index in memory nothing stops a tool from writing meanwhile, so every page read checks
//   the file it came from against how it was when the index was built (the store's size and
//   times, the log's header), and each read transaction checks the paths. A change fails the read with
//   SQLITE_BUSY_SNAPSHOT, and the next read transaction builds the index again: a statement that
//   has returned no row yet may simply be stepped again.
// Its locks are open-file-description locks, which the tools' record locks see, and which no other
// descriptor closing in this process drops.
//
// Never open through this VFS a file that this process also opens through SQLite's own unix VFS
// (the app's own stores): closing any descriptor of a file drops every POSIX lock the process holds
// on it, and this VFS opens and closes descriptors of the store, its log and its -shm that the unix
// VFS cannot know of. The unix VFS's connections would lose their locks, a reader's snapshot could
// be checkpointed away under it, and two writers could both think they hold the write lock.

#include <functional>

namespace keldane::connectors {

// The VFS's name for sqlite3_open_v2, registered on the first call.
const char* read_only_vfs_name();

// Runs `hook` in each read transaction just before it locks the store, so that a test can let a
// tool close in between; an empty hook removes it. None by default.
void set_before_lock_for_testing(std::function<void()> hook);

}  // namespace keldane::connectors
