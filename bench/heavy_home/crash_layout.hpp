#pragma once

// The home's SQLite stores as a tool leaves them after a crash (a log and its index beside each,
// no live connection), or after a clean exit (neither).

#include <filesystem>
#include <vector>

namespace keldane::heavy_home {

// Every SQLite store below the folder.
std::vector<std::filesystem::path> sqlite_stores(const std::filesystem::path& folder);

// Each store in write-ahead mode with about log_kib of transactions in its log (at least one small
// one), left by a process that ends without closing: its -wal and -shm stay.
bool leave_as_after_a_crash(const std::vector<std::filesystem::path>& stores, int log_kib);

// Each store opened and closed: the close checkpoints the log and removes it and its index.
bool close_cleanly(const std::vector<std::filesystem::path>& stores);

}  // namespace keldane::heavy_home
