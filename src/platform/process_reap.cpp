#include "platform/process_reap.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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

void reap_blocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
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
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto status = observe_exit(pid)) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void kill_process_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

std::optional<ExitStatus> reap(pid_t pid, Duration limit) {
  auto status = wait_for_exit(pid, limit);
  if (status) {
    reap_blocking(pid);
    return status;
  }
  try {
    std::thread([pid] { reap_blocking(pid); }).detach();
  } catch (...) {
    reap_blocking(pid);
  }
  return std::nullopt;
}

}  // namespace keldane::platform
