#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldane::platform {

// The whole of /proc/<pid>/<entry> (such as "cmdline" or "task/<tid>/children"), or nothing when
// it cannot be read. A process may end at any moment, even halfway through the read: that too
// is nothing, never an error.
std::optional<std::string> read_process_file(int pid, std::string_view entry);

// The pids listed in /proc when it was read: processes end and start all the while.
std::vector<int> listed_processes();

// What /proc/<pid>/stat tells of a process: its state letter ('Z' for a zombie), its parent, its
// process group and its start time in clock ticks since boot.
struct ProcessStat {
  char state = 0;
  int parent = 0;
  int group = 0;
  std::uint64_t start_time = 0;
};

std::optional<ProcessStat> read_process_stat(int pid);

// The start time of `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat). Together with
// the pid it names one process: a reused pid has a different start time.
std::optional<std::uint64_t> process_start_time(int pid);

// Signal 0; a process we may not signal (EPERM) is alive too. Pids <= 0 are never alive.
bool is_alive(int pid);

// Alive and started at `start_time`. If the start time cannot be read while the pid is alive, the
// process is taken to be the same one, so a live owner is never treated as gone.
bool is_same_process(int pid, std::uint64_t start_time);

}  // namespace keldane::platform
