// The process tree facility on Linux: PID namespaces where the system allows them, a child
// subreaper where it does not.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/process_fd.hpp"
#include "platform/process_launch.hpp"
#include "platform/process_liveness.hpp"
#include "platform/process_tree.hpp"

namespace keldane::platform {
namespace {

std::atomic<bool> namespaces_refused{false};

// A PID namespace with a mount namespace for its own /proc; without privilege a user namespace
// of its own makes both possible. Tried in this order.
constexpr unsigned long kOwnPids = CLONE_NEWPID | CLONE_NEWNS;
constexpr std::array<unsigned long, 2> kWays{kOwnPids, kOwnPids | CLONE_NEWUSER};

// A few seconds at most; a descendant that survives SIGKILL that long is stuck in the kernel.
constexpr int kKillRounds = 300;
constexpr auto kKillPause = std::chrono::milliseconds(10);

// The raw system call, not glibc's fork(): in the child, fork() would take locks (malloc's
// arenas) that another of our threads may have held at the moment of the copy.
pid_t clone_process(unsigned long flags) {
  return static_cast<pid_t>(::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// PID 1 of the namespace, until the program ends: it reaps every orphan and passes every signal
// on. The kernel drops signals that a namespace's init has no handler for, so all are blocked and
// taken here instead.
[[noreturn]] void serve_as_init(pid_t program) {
  sigset_t all;
  ::sigfillset(&all);
  while (true) {
    siginfo_t info{};
    const int number = ::sigwaitinfo(&all, &info);
    if (number == SIGCHLD) {
      int status = 0;
      for (pid_t ended = 0; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        if (ended == program) ::_exit(exit_code_of(status));
      }
    } else if (number > 0) {
      ::kill(program, number);
    }
  }
}

// In the new namespace's first process: only async-signal-safe calls.
[[noreturn]] void become_first_of_namespace(const Launch& launch, int go, int report) {
  pause_before_tie();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(report);
  // The parent is outside the namespace, so getppid() says 0: the go-ahead pipe is the parent
  // check. The starter holds its write end until the program runs; a hang-up means it is gone.
  char go_ahead = 0;
  ssize_t got = -1;
  do {
    got = ::read(go, &go_ahead, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);
  pollfd hangup{go, 0, 0};
  while (::poll(&hangup, 1, 0) < 0 && errno == EINTR) {
  }
  if (hangup.revents != 0) ::_exit(127);
  ::close(go);

  // Mounts made here stay here; the fresh /proc shows the namespace's own pids.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) give_up(report, StartStage::Namespace);
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    give_up(report, StartStage::Namespace);
  }
  // Its own group, as every started child: the starter kills the group.
  if (::setpgid(0, 0) != 0) give_up(report);
  restore_default_signal_handling();
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);

  const pid_t program = clone_process(0);
  if (program < 0) give_up(report);
  if (program == 0) {
    if (::setpgid(0, 0) != 0) give_up(report);
    exec_launch(launch, report);
  }
  // None of the program's pipes stays open here: its output ends when the program's does.
  ::close_range(0, ~0U, 0);
  serve_as_init(program);
}

bool write_file(const std::string& path, std::string_view text) {
  const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return file.valid() && ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Our own user and group, mapped to themselves: what the tool writes keeps its owner.
bool map_own_ids(pid_t child) {
  const std::string proc = "/proc/" + std::to_string(child) + "/";
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  return write_file(proc + "uid_map", uid + " " + uid + " 1\n") && write_file(proc + "setgroups", "deny") &&
         write_file(proc + "gid_map", gid + " " + gid + " 1\n");
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The started namespace's first process, or nothing when the system refused this way.
Result<std::optional<pid_t>> try_namespace(const Launch& launch, unsigned long flags) {
  int report[2];
  int go[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("cannot create pipe: " + errno_text(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  if (::pipe2(go, O_CLOEXEC) != 0) return fail("cannot create pipe: " + errno_text(errno));
  UniqueFd go_read(go[0]);
  UniqueFd go_write(go[1]);

  const pid_t pid = clone_process(flags);
  if (pid < 0) return std::optional<pid_t>();
  if (pid == 0) {
    ::close(report_read.get());
    ::close(go_write.get());
    become_first_of_namespace(launch, go_read.get(), report_write.get());
  }
  report_write.reset();
  go_read.reset();
  if ((flags & CLONE_NEWUSER) != 0 && !map_own_ids(pid)) {
    kill_and_reap(pid);
    return std::optional<pid_t>();
  }
  const char go_ahead = 1;
  if (::write(go_write.get(), &go_ahead, 1) != 1) {
    const int error = errno;
    kill_and_reap(pid);
    return fail(start_failure(launch.spec, error));
  }
  const auto said = read_report(report_read.get());
  if (!said) return std::optional<pid_t>(pid);
  kill_and_reap(pid);
  if (said->stage == StartStage::Namespace) return std::optional<pid_t>();
  return fail(start_failure(launch.spec, said->error));
}

struct Descendant {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
};

// Every descendant of `root` that has not ended, read from /proc.
std::vector<Descendant> running_descendants(pid_t root) {
  std::unordered_multimap<pid_t, std::pair<pid_t, ProcessStat>> children;
  for (const pid_t pid : listed_processes()) {
    if (const auto stat = read_process_stat(pid)) children.emplace(stat->parent, std::pair{pid, *stat});
  }
  std::vector<Descendant> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      const auto& [pid, stat] = it->second;
      parents.push_back(pid);
      if (stat.state != 'Z' && stat.state != 'X') found.push_back({pid, stat.start_time});
    }
  }
  return found;
}

// The pidfd pins the process: with the start time still the one seen, the signal cannot reach a
// newer process that took over the pid.
void kill_exactly(const Descendant& process) {
  const UniqueFd pinned(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
  if (!pinned.valid()) {
    if (errno == ENOSYS) ::kill(process.pid, SIGKILL);
    return;
  }
  if (process_start_time(process.pid) != process.start_time) return;
  ::syscall(SYS_pidfd_send_signal, pinned.get(), SIGKILL, nullptr, 0);
}

}  // namespace

Result<pid_t> launch_in_own_tree(const Launch& launch) {
  if (!namespaces_refused) {
    for (const auto flags : kWays) {
      if (auto started = KELDANE_TRY(try_namespace(launch, flags))) return *started;
    }
  }
  return launch_tied_to_this_thread(launch);
}

void end_descendants() {
  const pid_t self = ::getpid();
  for (int round = 0; round < kKillRounds; ++round) {
    const auto found = running_descendants(self);
    if (found.empty()) return;
    for (const auto& process : found) kill_exactly(process);
    std::this_thread::sleep_for(kKillPause);
  }
}

ProcessTreeGuard::ProcessTreeGuard() {
  ::prctl(PR_GET_CHILD_SUBREAPER, &was_reaper_);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

ProcessTreeGuard::~ProcessTreeGuard() {
  end_descendants();
  ::prctl(PR_SET_CHILD_SUBREAPER, was_reaper_);
}

void refuse_namespaces_for_testing(bool refused) { namespaces_refused = refused; }

}  // namespace keldane::platform
