#pragma once

// Starting a program under measurement, finding all of its processes (WebKit's web and network
// processes included, whatever sandbox sits between), summing their memory, and ending them.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace keldane::startup_bench {

// Starts argv[0] (no shell) with exactly `env` in a session of its own, stdout and stderr to
// `log`; `keep_fd` stays open in the child. Returns the pid, or -1 after saying why.
pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& log, int keep_fd);

// `root` and every process descended from it.
std::vector<pid_t> process_tree(pid_t root);

struct ProcessMemory {
  std::string name;
  long rss_kib = 0;
  long pss_kib = 0;
};

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
  std::vector<ProcessMemory> processes;
};

// True once `pid` has ended (gone, or a zombie not yet reaped).
bool has_exited(pid_t pid);

// Summed resident and proportional set sizes (smaps_rollup) of `pids`.
Memory measure_memory(const std::vector<pid_t>& pids);

// SIGTERM to `root`'s process tree, then SIGKILL to whatever is left after `grace_ms`; reaps root.
void end_tree(pid_t root, int grace_ms);

}  // namespace keldane::startup_bench
