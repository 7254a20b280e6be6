#include "platform/process_reap.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/owned_threads.hpp"
#include "platform/process_fd.hpp"
#include "platform/process_io.hpp"

namespace keldane::platform {
namespace {

ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Only where the kernel has no pidfds: looks again every few milliseconds.
std::optional<ExitStatus> wait_by_looking(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto status = observe_exit(pid)) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

std::optional<ExitStatus> observe_exit(pid_t pid) {
  siginfo_t info{};
  while (true) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  return from_siginfo(info);
}

std::optional<ExitStatus> wait_for_exit(pid_t pid, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (auto status = observe_exit(pid)) return status;
  if (limit <= Duration::zero()) return std::nullopt;
  // A pidfd turns readable when the child ends: one blocking wait however long the limit (a night
  // worker waits hours for its tool), not a wake-up every few milliseconds.
  const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited.valid()) return wait_by_looking(pid, deadline);
  while (true) {
    pollfd fd{exited.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, poll_millis(deadline - std::chrono::steady_clock::now()));
    if (ready < 0 && errno != EINTR) return wait_by_looking(pid, deadline);
    if (ready > 0 || std::chrono::steady_clock::now() >= deadline) return observe_exit(pid);
  }
}

void kill_process_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

void end_child(pid_t pid, Ending ending) {
  if (ending == Ending::KillGroup) return kill_process_group(pid);
  // A SIGKILL would leave the program's tree behind: only the keeper itself can end it.
  if (pid > 0) ::kill(pid, SIGTERM);
}

void reap_blocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<ExitStatus> reap(pid_t pid, Duration limit) {
  auto status = wait_for_exit(pid, limit);
  if (status) {
    reap_blocking(pid);
    return status;
  }
  try {
    background_threads().start([pid] { reap_blocking(pid); });
  } catch (...) {
    reap_blocking(pid);
  }
  return std::nullopt;
}

}  // namespace keldane::platform
