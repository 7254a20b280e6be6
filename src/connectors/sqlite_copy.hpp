#pragma once

// A write-ahead store whose tool is not running keeps its log (-wal) but not the log's index
// (-shm). SQLite needs that index to read the log and, even read-only, creates it beside the store,
// in the tool's folder. Such a store is read from a private copy instead.

#include <filesystem>

#include "base/result.hpp"

namespace keldane::connectors {

// True when the store has its -wal file but no -shm file beside it.
bool log_without_index(const std::filesystem::path& database);

// The store and its log copied into a fresh private folder (0700, files 0600) below the
// application's data folder; gives the copied store's path. Nothing is left behind on failure.
Result<std::filesystem::path> copy_store_privately(const std::filesystem::path& database);

// Removes the private folder that holds the copied store. Never throws.
void remove_private_copy(const std::filesystem::path& copied_database) noexcept;

}  // namespace keldane::connectors
