// A program kept with its tree (ParentDeath::EndTree): it runs in our own world behind a keeper,
// and everything it starts ends with it, in whatever session it goes to.
#include "platform/process_tree.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_launch.hpp"
#include "platform/scratch_dir.hpp"
#include "support/process_state.hpp"

namespace keldane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::processes_marked;
using testing::eventually;
using testing::ScratchDir;

// Every process of a test carries its scratch folder in its environment.
constexpr const char* kMark = "KELDANE_TEST_MARK";

ProcessSpec marked_shell(const ScratchDir& dir, const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.env_set = {{kMark, dir.path()}};
  spec.on_parent_death = ParentDeath::EndTree;
  return spec;
}

// A job in a session of its own, forked twice so that nothing waits for it, that would write
// `late` after two seconds.
std::string escaping_writer(const ScratchDir& dir) {
  return "setsid sh -c '(sleep 2; echo late > \"" + dir / "late" + "\") &' </dev/null >/dev/null 2>&1 & ";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string link_of(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

// Nothing of the run is left within three seconds, and the late write never comes.
void expect_nothing_left(const ScratchDir& dir) {
  EXPECT_TRUE(eventually([&] { return processes_marked(dir.path()).empty(); }, 3s))
      << processes_marked(dir.path()).size() << " processes of the run are left";
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(std::filesystem::exists(dir / "late")) << "a process of the run wrote after its end";
  test_support::kill_marked(dir.path());
}

// Zombies whose parent is `parent`: orphans nobody collected.
std::size_t zombies_of(pid_t parent) {
  std::size_t zombies = 0;
  for (const int pid : listed_processes()) {
    const auto stat = read_process_stat(pid);
    if (stat && stat->parent == parent && stat->state == 'Z') ++zombies;
  }
  return zombies;
}

// A spawned program that has said "up" once its `script` has run.
std::optional<ChildProcess> spawn_up(const ScratchDir& dir, const std::string& script) {
  auto spec = marked_shell(dir, script + "echo up; while :; do sleep 0.05; done");
  spec.stdout_mode = OutputMode::Lines;
  auto child = spawn(spec);
  if (!child) {
    ADD_FAILURE() << child.error();
    return std::nullopt;
  }
  EXPECT_EQ(child->poll_line(20s).line, "up");
  return std::move(*child);
}

TEST(ProcessTree, TheProgramRunsInOurOwnWorld) {
  ScratchDir dir;
  ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-c",
               "import os\n"
               "open('owned', 'w').write('x')\n"
               "print(os.getpid(), os.getppid(), os.readlink('/proc/self'), os.readlink('/proc/self/ns/pid'),\n"
               "      os.readlink('/proc/self/ns/user'), os.getuid(), os.getgid(), os.getcwd(), flush=True)\n"
               "import sys\n"
               "sys.stdin.read()\n"};
  spec.working_dir = dir.path();
  spec.stdin_mode = InputMode::Pipe;
  spec.stdout_mode = OutputMode::Lines;
  spec.on_parent_death = ParentDeath::EndTree;
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error();
  const auto line = child->poll_line(20s).line;
  // The program is the keeper's child, seen by its real pid, in our namespaces, as ourselves.
  EXPECT_NE(child->program_pid(), child->pid());
  EXPECT_EQ(line, std::to_string(child->program_pid()) + " " + std::to_string(child->pid()) + " " +
                      std::to_string(child->program_pid()) + " " + link_of("/proc/self/ns/pid") + " " +
                      link_of("/proc/self/ns/user") + " " + std::to_string(::getuid()) + " " +
                      std::to_string(::getgid()) + " " + std::filesystem::canonical(dir.path()).string());
  child->close_stdin();
  const auto status = child->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  struct stat owned {};
  ASSERT_EQ(::stat((dir / "owned").c_str(), &owned), 0);
  EXPECT_EQ(owned.st_uid, ::getuid());
}

// An unprivileged user with its own group and two more: the kept program has the very same
// identity as a plainly started one, and a setuid program still takes its owner's identity.
TEST(ProcessTreeDeathTest, AnUnprivilegedUserKeepsItsWholeIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and own a setuid program";
  constexpr uid_t kUser = 1234;
  constexpr gid_t kGroup = 5678;
  const std::array<gid_t, 2> kMore{5679, 5680};
  const std::array kStarts{ParentDeath::Ignore, ParentDeath::EndTree};
  ScratchDir dir;
  struct statvfs where {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &where), 0);
  ASSERT_EQ(where.f_flag & ST_NOSUID, 0u) << dir.path() << " is on a nosuid file system: set TMPDIR elsewhere";
  ::chmod(dir.path().c_str(), 0755);
  // `id -u` prints the effective user: a setuid-root copy of it prints 0.
  const auto setuid_id = dir / "setuid-id";
  std::filesystem::copy_file("/usr/bin/id", setuid_id);
  ASSERT_EQ(::chown(setuid_id.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(setuid_id.c_str(), 04755), 0);

  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"groups", "/usr/bin/id", {"-G"}, "5678 5679 5680\n"},
      {"user and group", "/bin/sh", {"-c", "echo $(id -u) $(id -g)"}, "1234 5678\n"},
      {"a setuid program", setuid_id, {"-u"}, "0\n"},
      {"a root-owned file", "/usr/bin/stat", {"-c", "%u %g", "/usr/bin/id"}, "0 0\n"},
  };
  // In the child, as that user: every case, plainly started and kept; what differs goes to stderr.
  const auto as_the_user = [&] {
    if (::setgroups(kMore.size(), kMore.data()) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      ::_exit(2);
    }
    // A user's own processes are dumpable; the change of user made this one not.
    ::prctl(PR_SET_DUMPABLE, 1);
    int failures = 0;
    for (const auto& c : cases) {
      for (const auto death : kStarts) {
        ProcessSpec spec{.program = c.program, .args = c.args};
        spec.on_parent_death = death;
        const auto ran = run(spec, 30s);
        const std::string out = ran ? ran->out : ran.error();
        if (out != c.expected) {
          std::fprintf(stderr, "%s (%s): %s", c.name.c_str(), death == ParentDeath::Ignore ? "plain" : "kept",
                       out.c_str());
          ++failures;
        }
      }
    }
    ::_exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(as_the_user(),
      ::testing::ExitedWithCode(0), "");
}

// The keeper ends as its program did: the same code, the same signal (never 128 + n).
TEST(ProcessTree, TheKeeperEndsWithTheProgramsStatus) {
  ScratchDir dir;
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  for (const auto& c : {Case{"exit 7", 7, std::nullopt}, Case{"kill -TERM $$", std::nullopt, SIGTERM},
                        Case{"kill -SEGV $$", std::nullopt, SIGSEGV}}) {
    auto spec = marked_shell(dir, c.script);
    spec.working_dir = dir.path();
    const auto ran = run(spec, 30s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status.code, c.code) << c.script;
    EXPECT_EQ(ran->status.signal, c.signal) << c.script;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "core")) << "the keeper dumped a core of its own";
}

// The keeper's SIGTERM, SIGINT and SIGHUP reach the program (which may end as it likes); other
// signals pass on too. A program that does not end within the grace is killed.
TEST(ProcessTree, TheKeeperPassesSignalsOnToTheProgram) {
  struct Case {
    int number;
    std::string name;
  };
  for (const auto& c : {Case{SIGTERM, "TERM"}, Case{SIGINT, "INT"}, Case{SIGHUP, "HUP"}, Case{SIGUSR1, "USR1"}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto child = spawn_up(dir, "trap 'echo " + c.name + " > \"" + dir / "got" + "\"; exit 40' " + c.name + "; ");
    ASSERT_TRUE(child);
    ::kill(child->pid(), c.number);
    const auto status = child->wait(10s);
    ASSERT_TRUE(status) << "the keeper did not end";
    EXPECT_EQ(read_text(dir / "got"), c.name + "\n");
    EXPECT_EQ(status->code, 40);
    test_support::kill_marked(dir.path());
  }

  ScratchDir dir;
  auto deaf = spawn_up(dir, "trap '' TERM; ");
  ASSERT_TRUE(deaf);
  const auto stopped = Clock::now();
  deaf->kill_group();
  const auto status = deaf->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_GE(Clock::now() - stopped, 900ms) << "the program had no grace";
  expect_nothing_left(dir);
}

// Each of the three stops gives a program that ignores it its second, then kills it: a hang-up is
// a stop like the others, not a signal merely passed on.
TEST(ProcessTree, EveryStopEndsAProgramThatIgnoresIt) {
  for (const auto& [number, name] : {std::pair{SIGTERM, "TERM"}, std::pair{SIGINT, "INT"}, std::pair{SIGHUP, "HUP"}}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    auto deaf = spawn_up(dir, std::string("trap '' ") + name + "; ");
    ASSERT_TRUE(deaf);
    ::kill(deaf->pid(), number);
    const auto status = deaf->wait(20s);
    ASSERT_TRUE(status) << "the program ran on past its grace";
    EXPECT_EQ(status->signal, SIGKILL);
    expect_nothing_left(dir);
  }
}

// Stops that keep coming do not put the kill off: the grace runs from the first one.
TEST(ProcessTree, LaterStopsDoNotLengthenTheGrace) {
  ScratchDir dir;
  auto deaf = spawn_up(dir, "trap '' TERM; ");
  ASSERT_TRUE(deaf);
  const auto first = Clock::now();
  std::optional<ExitStatus> status;
  // Ten times the grace, with a stop every tenth of it.
  while (!status && Clock::now() - first < 10s) {
    ::kill(deaf->pid(), SIGTERM);
    status = deaf->wait(100ms);
  }
  ASSERT_TRUE(status) << "each stop started the grace again";
  EXPECT_EQ(status->signal, SIGKILL);
  expect_nothing_left(dir);
}

// A signal reaches every process of the program's tree: the program, a child in its group, and a
// child in a session of its own. The program ends (code 40) only once both children have seen
// it; a child it never reached would leave the program to be killed after the grace.
TEST(ProcessTree, ASignalReachesEveryDescendant) {
  for (const auto& [number, name] : {std::pair{SIGTERM, "TERM"}, std::pair{SIGUSR1, "USR1"}}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    const std::string n = name;
    // A child that notes the signal in `file`, once it has said it is ready in `file`.ready.
    auto noting_child = [&](const std::string& file) {
      return "sh -c 'trap \"echo > " + dir / file + "; exit 0\" " + n + "; echo > " + dir / file +
             ".ready; while :; do sleep 0.05; done' </dev/null >/dev/null 2>&1 & ";
    };
    const std::string both_ready = "[ -e " + dir / "group.ready" + " ] && [ -e " + dir / "session.ready" + " ]";
    const std::string both_noted = "[ -e " + dir / "group" + " ] && [ -e " + dir / "session" + " ]";
    auto child = spawn_up(dir, noting_child("group") + "setsid " + noting_child("session") + "until " + both_ready +
                                   "; do sleep 0.05; done; trap 'until " + both_noted +
                                   "; do sleep 0.05; done; exit 40' " + n + "; ");
    ASSERT_TRUE(child);
    ::kill(child->pid(), number);
    const auto status = child->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 40) << "a child in the program's group or in a session of its own was not reached";
    expect_nothing_left(dir);
  }
}

// The signal mask of `pid` named `field` ("SigIgn", "SigBlk") in /proc/<pid>/status.
std::uint64_t signal_mask(int pid, std::string_view field) {
  const auto status = read_process_file(pid, "status").value_or("");
  const auto at = status.find(std::string(field) + ":\t");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

// A SIGPIPE of the keeper (a starter that stopped reading its report) is its own, dropped, never
// passed on; the program has SIGPIPE at its default, as any freshly started program.
TEST(ProcessTree, TheKeeperIgnoresItsOwnBrokenPipe) {
  ScratchDir dir;
  auto child = spawn_up(dir, "");
  ASSERT_TRUE(child);
  const std::uint64_t broken_pipe = std::uint64_t{1} << (SIGPIPE - 1);
  EXPECT_NE(signal_mask(child->pid(), "SigIgn") & broken_pipe, 0u) << "the keeper does not ignore SIGPIPE";
  EXPECT_EQ(signal_mask(child->pid(), "SigBlk") & broken_pipe, 0u) << "a blocked SIGPIPE is held, and passed on";
  EXPECT_EQ(signal_mask(child->program_pid(), "SigIgn") & broken_pipe, 0u) << "the program inherited the keeper's";
  child->kill_group();
  ASSERT_TRUE(child->wait(10s));
  expect_nothing_left(dir);
}

// A stop that comes before the program runs waits for it: the program is stopped, not left
// running unstopped.
TEST(ProcessTree, AStopBeforeTheProgramRunsIsNotLost) {
  ScratchDir dir;
  set_tie_pause_for_testing(1s);
  const pid_t self = ::getpid();
  std::jthread stopper([&] {
    // The keeper: a copy of this process, its child, pausing before its program starts.
    const auto exe = link_of("/proc/self/exe");
    for (int tries = 0; tries < 400; ++tries) {
      for (const int pid : listed_processes()) {
        const auto stat = read_process_stat(pid);
        if (stat && stat->parent == self && link_of("/proc/" + std::to_string(pid) + "/exe") == exe) {
          ::kill(pid, SIGTERM);
          return;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto started = Clock::now();
  const auto ran = run(marked_shell(dir, "sleep 20"), 30s);
  set_tie_pause_for_testing(0s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status.signal, SIGTERM);
  EXPECT_LT(Clock::now() - started, 10s) << "the stop was dropped";
}

// Orphans of the program's tree, in whatever session, come to the keeper, which collects them.
TEST(ProcessTree, TheKeeperReapsEveryOrphan) {
  ScratchDir dir;
  auto child = spawn_up(dir,
                        "for i in $(seq 20); do setsid sh -c 'sleep 0.2 &' </dev/null >/dev/null 2>&1; "
                        "sh -c 'sleep 0.1 &'; done; ");
  ASSERT_TRUE(child);
  // Every orphan has ended by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(zombies_of(child->pid()), 0u) << "orphans left as zombies";
  EXPECT_EQ(zombies_of(::getpid()), 0u);
  child->kill_group();
  ASSERT_TRUE(child->wait(10s));
  expect_nothing_left(dir);
}

// However the program or its starter ends, a job it put in a session of its own goes with it
// before it can write.
TEST(ProcessTree, EverythingTheProgramStartedEndsWithIt) {
  struct End {
    std::string name;
    std::function<void(ChildProcess&)> how;
  };
  const std::vector<End> ends = {
      {"the program exits", [](ChildProcess& child) { child.close_stdin(); }},
      {"the child is stopped", [](ChildProcess& child) { child.kill_group(); }},
      {"the program is killed", [](ChildProcess& child) { ::kill(child.program_pid(), SIGKILL); }},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    ScratchDir dir;
    auto spec = marked_shell(dir, escaping_writer(dir) + "echo up; read line");
    spec.stdin_mode = InputMode::Pipe;
    spec.stdout_mode = OutputMode::Lines;
    auto child = spawn(spec);
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->poll_line(20s).line, "up");
    end.how(*child);
    ASSERT_TRUE(child->wait(20s));
    expect_nothing_left(dir);
  }
}

TEST(ProcessTree, EverythingTheProgramStartedEndsWithTheThreadThatStartedIt) {
  ScratchDir dir;
  std::optional<ChildProcess> child;
  std::thread([&] {
    if (auto started = spawn([&] {
          auto spec = marked_shell(dir, escaping_writer(dir) + "echo up; sleep 300");
          spec.stdout_mode = OutputMode::Lines;
          return spec;
        }())) {
      child.emplace(std::move(*started));
      child->poll_line(20s);
    }
  }).join();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait(20s)) << "the keeper outlived the thread that started it";
  expect_nothing_left(dir);
}

// The starter dies by a signal, SIGKILL included: the keeper's parent-death signal ends the tree.
TEST(ProcessTreeDeathTest, EverythingTheProgramStartedEndsWithItsStarter) {
  for (const int number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(number));
    ScratchDir dir;
    EXPECT_EXIT(
        {
          auto spec = marked_shell(dir, escaping_writer(dir) + "echo up; sleep 300");
          spec.stdout_mode = OutputMode::Lines;
          auto child = spawn(spec);
          if (child) child->poll_line(20s);
          ::kill(::getpid(), number);
          std::this_thread::sleep_for(30s);
        },
        ::testing::KilledBySignal(number), "");
    expect_nothing_left(dir);
  }
}

// A keeper killed outright leaves what its program started to the starter that adopted orphans:
// the starter ends it as a keeper would, SIGTERM first and the grace to end by itself, and kills
// only what outlives the grace. Each leftover is in a session of its own and traps SIGTERM; the
// marker says its trap ran to the end.
TEST(ProcessTreeDeathTest, AKilledKeepersLeftoversHaveTheirGrace) {
  struct Case {
    std::string name;
    std::string on_term;  // the leftover's trap; empty: SIGTERM ignored
    bool marker;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;  // how long the ending took: within the grace, or past it
  };
  const std::vector<Case> cases = {
      {"ends at once", "echo > \"$MARKER\"; exit 0", true, 0ms, 1s},
      // Ignoring the signal in the trap keeps it off the trap's own sleep.
      {"takes part of the grace", "trap \"\" TERM; sleep 0.3; echo > \"$MARKER\"; exit 0", true, 300ms, 1s},
      {"ignores it", "", false, 900ms, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string marker = dir / "marker";
    {
      std::ofstream leftover(dir / "leftover.sh");
      leftover << "trap '" << c.on_term << "' TERM\necho > \"" << dir / "ready"
               << "\"\nwhile :; do sleep 0.05; done\n";
    }
    // In the child, which adopts orphans as a worker does: what went wrong goes to stderr.
    const auto end_leftovers = [&] {
      if (!adopt_orphans()) ::_exit(2);
      pid_t killed = 0;
      {
        // Gone, with its reader thread, before this process ends by _exit.
        auto child = spawn_up(dir, "MARKER='" + marker + "' setsid sh '" + dir / "leftover.sh" +
                                       "' </dev/null >/dev/null 2>&1 & until [ -e '" + dir / "ready" +
                                       "' ]; do sleep 0.05; done; ");
        if (!child) ::_exit(3);
        killed = child->pid();
        ::kill(killed, SIGKILL);
        if (!child->wait(10s)) ::_exit(4);
      }
      const auto stopped = Clock::now();
      end_adopted_orphans(killed);
      const auto took = Clock::now() - stopped;
      int failures = 0;
      if (std::filesystem::exists(marker) != c.marker) {
        std::fprintf(stderr, "the trap %s\n", c.marker ? "did not run to its end" : "ran");
        ++failures;
      }
      if (took < c.at_least || took >= c.below) {
        std::fprintf(stderr, "ending took %lld ms\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        ++failures;
      }
      if (!processes_marked(dir.path()).empty()) {
        std::fprintf(stderr, "a leftover outlived its ending\n");
        ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    };
    EXPECT_EXIT(end_leftovers(), ::testing::ExitedWithCode(0), "");
    test_support::kill_marked(dir.path());
  }
}

// A parent that dies between the fork and the parent-death signal: the child must see it gone
// and never run the program, which would otherwise run with nobody to stop it.
TEST(ProcessTieDeathTest, AParentThatDiesBeforeTheTieNeverSeesTheProgramRun) {
  for (const auto death : {ParentDeath::KillChild, ParentDeath::EndTree}) {
    SCOPED_TRACE(death == ParentDeath::EndTree ? "kept with its tree" : "tied");
    ScratchDir dir;
    EXPECT_EXIT(
        {
          set_tie_pause_for_testing(1500ms);
          std::thread([] {
            std::this_thread::sleep_for(200ms);
            ::kill(::getpid(), SIGKILL);
          }).detach();
          auto spec = marked_shell(dir, "echo ran > '" + dir / "ran" + "'");
          spec.on_parent_death = death;
          (void)run(spec, 30s);
          std::this_thread::sleep_for(30s);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Past the pause and the program's start.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << "the program ran after its parent had died";
    test_support::kill_marked(dir.path());
  }
}

}  // namespace
}  // namespace keldane::platform
