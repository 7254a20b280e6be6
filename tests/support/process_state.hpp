#pragma once

// Header-only: whether a process of a test is still at work.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process_liveness.hpp"

namespace keldane::test_support {

// A pid that named a process which has ended and been collected.
inline std::uint32_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// Running, and not a zombie that nobody has collected yet (a killed grandchild waits for init).
inline bool running(pid_t pid) {
  const auto stat = platform::read_process_stat(pid);
  return stat && stat->state != 'Z';
}

// How many members of the process group `group` are still running.
inline std::size_t group_running(pid_t group) {
  std::size_t members = 0;
  for (const int pid : platform::listed_processes()) {
    const auto stat = platform::read_process_stat(pid);
    if (stat && stat->group == group && stat->state != 'Z') ++members;
  }
  return members;
}

// Running processes (zombies aside) whose command line or environment holds `marker`, such as a
// test's scratch folder: what a run started, in whatever session, group or namespace it went to.
// This process is never counted.
inline std::vector<pid_t> processes_marked(std::string_view marker) {
  std::vector<pid_t> found;
  const auto holds_marker = [&](pid_t pid, std::string_view entry) {
    const auto text = platform::read_process_file(pid, entry);
    return text && text->find(marker) != std::string::npos;
  };
  for (const int pid : platform::listed_processes()) {
    if (pid == ::getpid() || !running(pid)) continue;
    if (holds_marker(pid, "cmdline") || holds_marker(pid, "environ")) found.push_back(pid);
  }
  return found;
}

// Kills every process `processes_marked` finds, so nothing of a test outlives it.
inline void kill_marked(std::string_view marker) {
  for (int round = 0; round < 50; ++round) {
    const auto left = processes_marked(marker);
    if (left.empty()) return;
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits up to 90 s for a shell carrying `marker` whose command line holds `command`.
inline bool marked_shell_running(std::string_view marker, std::string_view command) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    for (const pid_t pid : processes_marked(marker)) {
      const auto text = platform::read_process_file(pid, "cmdline").value_or("");
      if (text.starts_with("sh") && text.find(command) != std::string::npos) return true;
    }
  }
  return false;
}

// No process carrying `marker` is left soon after the run was stopped (ending a tree takes about
// a second; the rest is room for a loaded machine), and the run's late write to `late`, due
// before `late_due`, never comes.
inline void expect_run_ended(std::string_view marker, const std::filesystem::path& late,
                             std::chrono::steady_clock::time_point late_due) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!processes_marked(marker).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto left = processes_marked(marker);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the run left, the first " << left.front();
  std::this_thread::sleep_until(late_due);
  EXPECT_FALSE(std::filesystem::exists(late)) << "the run wrote into the workspace after it was stopped";
}

}  // namespace keldane::test_support
