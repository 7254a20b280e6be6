#pragma once

// How each open of a tool's SQLite store reaches it: in place, immutable, or through a private copy
// shared by every open of the same unchanged store while a command runs.

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace keldane::connectors {

// While one lives, a private copy made of a tool's store is kept, and every later open of the same
// unchanged store on any thread reads it instead of copying again. Once the last one ends, a copy
// goes with the last connection that reads it. The command table holds one around every command.
class StoreReadScope {
 public:
  StoreReadScope();
  ~StoreReadScope();
  StoreReadScope(const StoreReadScope&) = delete;
  StoreReadScope& operator=(const StoreReadScope&) = delete;
};

struct StoreAccess {
  // What sqlite3_open_v2 takes for this open.
  std::string name;
  int flags = 0;
  // What the connection keeps alive until it is closed: its private copy, or its place among the
  // connections open in place on the store.
  std::shared_ptr<const void> hold;
};

// Decides how the store is opened, copying it when that is the way. A store that keeps changing
// while it is copied gives an error after a few tries; no copy taken while it changed is ever read.
Result<StoreAccess> prepare_store_access(const std::filesystem::path& database, int read_only_flags);

}  // namespace keldane::connectors
