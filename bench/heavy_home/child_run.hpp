#pragma once

// Running one measured child process, and emptying the page cache before a cold run.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace keldane::heavy_home {

struct ChildRun {
  double wall_ms = 0;
  double cpu_ms = 0;     // user and system time of the child and its threads
  long max_rss_kib = 0;  // the child's peak resident set, from wait4
  long written_kib = 0;  // what the child wrote to files (block output, from wait4)
  int exit_code = -1;
};

// Runs argv[0] (no shell) with exactly `env`, stdout to `out_file`, stderr to `err_file`; the child
// gets its own process group, which is killed if it is not done within `limit_seconds`.
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& out_file, const std::filesystem::path& err_file, int limit_seconds);

// Runs `body` in a forked child and waits for it; true when it exited 0. Heavy work done this way
// leaves the peak resident set of this process, which the kernel also counts for every child it
// starts (until the child's exec), small.
bool in_forked_child(const std::function<int()>& body);

// This process's peak resident set so far (VmHWM), in KiB.
long own_peak_rss_kib();

// Writes back dirty pages, then drops the page cache: the whole cache when this process may write
// /proc/sys/vm/drop_caches (root), else the cached pages of every file under `folder`
// (posix_fadvise DONTNEED). Returns which of the two was done.
std::string drop_cached_pages(const std::filesystem::path& folder);

}  // namespace keldane::heavy_home
