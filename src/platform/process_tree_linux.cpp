// The keeper on Linux: a child subreaper with a catchable parent-death signal. It is forked from
// a threaded process and never executes anything itself, so everything it does after the fork is
// async-signal-safe: system calls, and no allocation.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/process_fd.hpp"
#include "platform/process_reap.hpp"
#include "platform/process_tree.hpp"

namespace keldane::platform {
namespace {

// How long a stopped program has to end by itself before everything is killed.
constexpr std::int64_t kGraceNanos = 1'000'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool is_stop(int number) { return number == SIGTERM || number == SIGINT || number == SIGHUP; }

std::int64_t monotonic_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// The raw system call, not glibc's fork(): that would take locks (malloc's arenas) that another
// thread of the starter may have held at the moment the keeper was copied.
pid_t clone_process() {
  return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// A decimal number that fills `text`, or -1.
pid_t parse_pid(const char* text) {
  pid_t value = 0;
  if (*text == '\0') return -1;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > 100'000'000) return -1;
    value = value * 10 + (*text - '0');
  }
  return value;
}

// The parent named in /proc/<name>/stat, or -1.
pid_t parent_of(int proc, const char* name) {
  char path[64];
  std::size_t length = 0;
  for (const char* from = name; *from != '\0' && length < 40; ++from) path[length++] = *from;
  for (const char* from = "/stat"; *from != '\0'; ++from) path[length++] = *from;
  path[length] = '\0';
  const int file = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  // "pid (name) state ppid ...": the name is at most 64 bytes and may hold ")" itself.
  char text[256];
  const ssize_t got = ::read(file, text, sizeof text - 1);
  ::close(file);
  if (got <= 0) return -1;
  const char* close = nullptr;
  for (ssize_t i = 0; i < got; ++i) {
    if (text[i] == ')') close = text + i;
  }
  if (close == nullptr || close + 4 >= text + got) return -1;
  pid_t parent = 0;
  for (const char* digit = close + 4; digit < text + got && *digit >= '0' && *digit <= '9'; ++digit) {
    parent = parent * 10 + (*digit - '0');
  }
  return parent;
}

// Calls `visit(name, pid)` with every process listed in the open /proc folder `proc`, from its
// start; no allocation, so the keeper may call it.
template <class Visit>
void for_each_process(int proc, Visit visit) {
  ::lseek(proc, 0, SEEK_SET);
  alignas(dirent64) char entries[4096];
  for (long got = 0; (got = ::syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0;) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const pid_t pid = parse_pid(entry->d_name);
      if (pid > 0) visit(entry->d_name, pid);
    }
  }
}

// Calls `visit` with every child of this process listed in /proc, zombies included.
template <class Visit>
void for_each_child(pid_t self, Visit visit) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  for_each_process(proc, [&](const char* name, pid_t pid) {
    if (parent_of(proc, name) == self) visit(pid);
  });
  ::close(proc);
}

// What the keeper knows of the program: its pid, and its wait status once reaped.
struct Program {
  pid_t pid = -1;
  bool ended = false;
  int status = 0;
};

// Reaps every child that has ended.
void reap_ended(Program& program) {
  int status = 0;
  for (pid_t ended = 0; (ended = ::waitpid(-1, &status, WNOHANG)) > 0 || (ended < 0 && errno == EINTR);) {
    if (ended < 0) continue;
    if (ended == program.pid) {
      program.ended = true;
      program.status = status;
    }
  }
}

// Ends every child of this process but `spared` (a child someone else is to reap): from
// `kill_from` (monotonic) on, each is killed, round after round, and what a killed child had
// started becomes ours (we are its reaper) and goes in the next round. Each child is reaped by
// its own pid and handed to `reaped(pid, status)`; none is signalled after it is reaped, so a pid
// cannot have been taken over by another process. Returns once a round finds no child, or only
// children of another user (a setuid program that became that user): no process of ours can end
// them. No allocation, so the keeper may call it.
template <class Reaped>
void end_children(pid_t spared, std::int64_t kill_from, Reaped reaped) {
  const pid_t self = ::getpid();
  std::int64_t pause = 1'000'000;
  while (true) {
    int found = 0;
    int refused = 0;
    int collected = 0;
    const bool killing = monotonic_nanos() >= kill_from;
    for_each_child(self, [&](pid_t pid) {
      if (pid == spared) return;
      ++found;
      if (killing && ::kill(pid, SIGKILL) != 0 && errno == EPERM) ++refused;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ++collected;
        reaped(pid, status);
      }
    });
    if (found == 0 || (killing && refused == found && collected == 0)) return;
    sleep_nanos(pause);
    pause = pause * 2 > 20'000'000 ? 20'000'000 : pause * 2;
  }
}

// Kills every descendant at once, keeping the program's status when it is reaped here.
void end_every_descendant(Program& program) {
  end_children(-1, 0, [&](pid_t pid, int status) {
    if (pid != program.pid) return;
    program.ended = true;
    program.status = status;
  });
}

// Ends this process as the program ended: the same code, or killed by the same signal.
[[noreturn]] void end_as(const Program& program) {
  if (!program.ended || WIFEXITED(program.status)) ::_exit(program.ended ? WEXITSTATUS(program.status) : 127);
  const int number = WTERMSIG(program.status);
  // The program's core was its own to dump; the keeper leaves none.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  ::sigaction(number, &by_default, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, number);
  ::kill(::getpid(), number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + number);
}

// The pids of this process's tree, found so far: bounded, since nothing here may allocate. Past
// the bound a descendant is still signalled, but its own children are not found through it.
constexpr int kMaxTracked = 8192;
pid_t tracked[kMaxTracked];

bool is_tracked(pid_t pid, int count) {
  for (int i = 0; i < count; ++i) {
    if (tracked[i] == pid) return true;
  }
  return false;
}

// Signals a process found as the child of `parent`, unless it has since ended and its pid been
// taken: the process is pinned by a pidfd and then seen to still be that parent's child.
void signal_child_of(int proc, const char* name, pid_t pid, pid_t parent, int number) {
  const int pinned = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pinned < 0) return;
  if (parent_of(proc, name) == parent) ::syscall(SYS_pidfd_send_signal, pinned, number, nullptr, 0);
  ::close(pinned);
}

// Passes a signal on to every descendant of this process, in whatever group or session it went
// to: the tool's commands leave its group, and a tool may leave it itself. Walks /proc until a
// pass finds nobody new, so what a signalled process starts meanwhile is found too; a tree that
// forks faster than that is bounded by the passes, and killed whole once the grace is over.
void pass_on(int number, pid_t spared = -1) {
  constexpr int kMaxPasses = 16;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  int count = 0;
  tracked[count++] = ::getpid();
  bool found = true;
  for (int pass = 0; found && pass < kMaxPasses; ++pass) {
    found = false;
    for_each_process(proc, [&](const char* name, pid_t pid) {
      if (pid == spared || is_tracked(pid, count)) return;
      const pid_t parent = parent_of(proc, name);
      if (parent <= 0 || !is_tracked(parent, count)) return;
      signal_child_of(proc, name, pid, parent, number);
      if (count < kMaxTracked) {
        tracked[count++] = pid;
        found = true;
      }
    });
  }
  ::close(proc);
}

// Every signal is blocked here and taken in turn; a stop leaves the program its grace.
[[noreturn]] void keep(Program program) {
  sigset_t held;
  ::sigfillset(&held);
  ::sigdelset(&held, SIGPIPE);
  std::int64_t stop_deadline = 0;
  while (!program.ended) {
    siginfo_t info{};
    int number = 0;
    if (stop_deadline == 0) {
      number = ::sigwaitinfo(&held, &info);
    } else {
      const std::int64_t rest = stop_deadline - monotonic_nanos();
      if (rest <= 0) break;
      const timespec wait{static_cast<time_t>(rest / kNanosPerSecond), static_cast<long>(rest % kNanosPerSecond)};
      number = ::sigtimedwait(&held, &info, &wait);
    }
    if (number <= 0) continue;  // EINTR, or the grace passed: looked at above
    if (number == SIGCHLD) {
      reap_ended(program);
      continue;
    }
    pass_on(number);
    if (is_stop(number) && stop_deadline == 0) stop_deadline = monotonic_nanos() + kGraceNanos;
  }
  end_every_descendant(program);
  end_as(program);
}

[[noreturn]] void become_program(const Launch& launch, pid_t keeper, int report) {
  tie_to_parent(keeper, SIGKILL, report);
  exec_attached(launch, report);
}

// In the keeper: every signal is blocked from the fork on, so none sent before the program runs
// is lost; each waits for keep() to pass it on.
[[noreturn]] void become_keeper(const Launch& launch, pid_t parent, int report) {
  restore_default_signal_handling();  // an ignored signal would be dropped, not held
  // A report nobody reads any more is the keeper's own business, never a signal for the tool.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t broken_pipe;
  ::sigemptyset(&broken_pipe);
  ::sigaddset(&broken_pipe, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &broken_pipe, nullptr);
  pause_before_tie();
  // Had the parent died already, nobody would ever stop the program.
  tie_to_parent(parent, SIGTERM, report);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) give_up(report);
  // Nothing of the starter's stays open here (its locks least of all), only what the program gets.
  attach_stdio(launch.sources, report);

  const pid_t self = ::getpid();
  Program program;
  program.pid = clone_process();
  if (program.pid < 0) give_up(report);
  if (program.pid == 0) become_program(launch, self, report);
  const StartReport started{StartReport::Kind::ProgramStarted, program.pid};
  [[maybe_unused]] auto written = ::write(report, &started, sizeof started);
  // The program's output ends when the program's tree does, not when the keeper does.
  ::close_range(0, ~0U, 0);
  keep(program);
}

}  // namespace

Status adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail("cannot become a child subreaper: " + errno_text(errno));
  return {};
}

void end_adopted_orphans(pid_t spared) {
  pass_on(SIGTERM, spared);
  end_children(spared, monotonic_nanos() + kGraceNanos, [](pid_t, int) {});
}

Result<KeptProgram> launch_kept(const Launch& launch) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("cannot create pipe: " + errno_text(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t parent = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper == 0) become_keeper(launch, parent, report_write.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (keeper < 0) return fail(start_failure(launch.spec, fork_error));
  report_write.reset();

  KeptProgram kept{keeper, -1};
  int error = 0;
  while (const auto said = read_report(report_read.get())) {
    if (said->kind == StartReport::Kind::ProgramStarted) {
      kept.program = said->value;
    } else {
      error = said->value;
    }
  }
  if (error == 0 && kept.program > 0) return kept;
  // The program never ran; the keeper ends by itself once its child has.
  reap_blocking(keeper);
  return fail(start_failure(launch.spec, error != 0 ? error : ECHILD));
}

}  // namespace keldane::platform
