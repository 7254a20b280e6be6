#pragma once

// What Codex's own thread index and log database say about one thread. Only read, through
// read-only, query-only connections; a missing store is an unknown thread, not an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldane::codex_dispatch::ledger {

// One row of the thread index.
struct ThreadRunSource {
  std::string id;
  std::string rollout_path;
  std::string cwd;
  std::string title;
};

// What the preflight and the worker need to know of a thread before resuming it. The unknown
// thread has nothing set.
struct ThreadIdentity {
  std::optional<std::string> cwd;
  std::optional<std::string> rollout_path;
  bool indexed = false;
  bool archived = false;
  bool recent_activity = false;  // the log database has a line of it from the last 300 seconds

  bool operator==(const ThreadIdentity&) const = default;
};

// ~/.codex, or an error when there is no home folder.
Result<std::filesystem::path> codex_home();

Result<std::optional<ThreadRunSource>> load_thread_run_source(std::string_view thread_id);
Result<std::optional<ThreadRunSource>> load_thread_run_source_in(const std::filesystem::path& codex,
                                                                 std::string_view thread_id);

Result<ThreadIdentity> inspect_thread(const std::optional<std::string>& thread_id);
// `now_seconds`: the current time as whole Unix seconds.
Result<ThreadIdentity> inspect_thread_in(const std::filesystem::path& codex, const std::optional<std::string>& thread_id,
                                         std::int64_t now_seconds);

}  // namespace keldane::codex_dispatch::ledger
