// A child started with its tree (ParentDeath::KillTree): everything it starts ends with it, in
// whatever session it goes to, and it keeps the world it would have had otherwise. Where
// namespaces are refused, the starter's guard ends what the child left.
#include "platform/process_tree.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  spec.on_parent_death = ParentDeath::KillTree;
  return spec;
}

// A job in a session of its own that would write `late` after two seconds.
std::string escaping_writer(const ScratchDir& dir) {
  return "setsid sh -c 'sleep 2; echo late > \"" + dir / "late" + "\"' </dev/null >/dev/null 2>&1 & ";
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

// What the program sees of itself and its world, written by itself to `world`.
ProcessSpec world_reporter(const ScratchDir& dir) {
  ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-c",
               "import os\n"
               "open('owned', 'w').write('x')\n"
               "pids = sorted(int(p) for p in os.listdir('/proc') if p.isdigit())\n"
               "lines = [os.getpid(), os.getppid(), os.readlink('/proc/self'), pids,\n"
               "         os.getuid(), os.getgid(), os.getcwd(), os.environ.get('" +
                   std::string(kMark) + "'),\n"
               "         os.readlink('/proc/self/ns/net')]\n"
               "open('world', 'w').write('\\n'.join(str(l) for l in lines) + '\\n')\n"};
  spec.working_dir = dir.path();
  spec.env_set = {{kMark, dir.path()}};
  spec.on_parent_death = ParentDeath::KillTree;
  return spec;
}

void expect_own_world(const ScratchDir& dir, uid_t uid, gid_t gid) {
  const std::string cwd = std::filesystem::canonical(dir.path()).string();
  // The first process of the namespace is its init; the program is the second, and its /proc
  // shows only the namespace.
  EXPECT_EQ(read_text(dir / "world"), "2\n1\n2\n[1, 2]\n" + std::to_string(uid) + "\n" + std::to_string(gid) +
                                          "\n" + cwd + "\n" + dir.path() + "\n" + link_of("/proc/self/ns/net") +
                                          "\n");
  struct stat owned {};
  ASSERT_EQ(::stat((dir / "owned").c_str(), &owned), 0);
  EXPECT_EQ(owned.st_uid, uid);
  EXPECT_EQ(owned.st_gid, gid);
  // The namespace's /proc stayed in there.
  EXPECT_EQ(link_of("/proc/self"), std::to_string(::getpid()));
}

TEST(ProcessTree, TheChildRunsAloneInANamespaceAndKeepsItsWorld) {
  ScratchDir dir;
  const auto ran = run(world_reporter(dir), 30s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->success());
  expect_own_world(dir, ::geteuid(), ::getegid());
}

// Without privilege the namespaces need a user namespace of their own, with the user mapped to
// itself. Run as another user when this test runs as root.
TEST(ProcessTreeDeathTest, AnUnprivilegedUserGetsTheSameTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the test above covers it";
  constexpr uid_t kNobody = 65534;
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0777);
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
          ::_exit(2);
        }
        // A user's own processes are dumpable; the change of user above made this one not, which
        // would leave its children's /proc files (the id maps among them) to root.
        ::prctl(PR_SET_DUMPABLE, 1);
        const auto ran = run(world_reporter(dir), 30s);
        ::_exit(ran && ran->success() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  expect_own_world(dir, kNobody, kNobody);
}

TEST(ProcessTree, TheChildEndsWithTheProgramsStatus) {
  ScratchDir dir;
  struct Case {
    std::string script;
    int code;
  };
  for (const auto& c : {Case{"exit 7", 7}, Case{"kill -TERM $$", 128 + SIGTERM}}) {
    const auto ran = run(marked_shell(dir, c.script), 30s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status.code, c.code) << c.script;
  }
}

// A program passes its own session's job on to nobody: however the child ends, the job goes with
// it before it can write.
TEST(ProcessTree, EverythingTheChildStartedEndsWithIt) {
  struct End {
    std::string name;
    std::function<void(ChildProcess&)> how;
  };
  const std::vector<End> ends = {
      {"the program exits", [](ChildProcess& child) { child.close_stdin(); }},
      {"its group is killed", [](ChildProcess& child) { child.kill_group(); }},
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

TEST(ProcessTree, EverythingTheChildStartedEndsWithTheThreadThatStartedIt) {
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
  ASSERT_TRUE(child->wait(20s)) << "the child outlived the thread that started it";
  expect_nothing_left(dir);
}

// Where namespaces are refused the child is only tied; the job it started in a session of its
// own runs on until the guard of its starter ends.
TEST(ProcessTreeDeathTest, WhereNamespacesAreRefusedTheGuardEndsWhatTheChildLeft) {
  ScratchDir dir;
  EXPECT_EXIT(
      {
        refuse_namespaces_for_testing(true);
        int outcome = 0;
        {
          const ProcessTreeGuard guard;
          const auto ran = run(marked_shell(dir, escaping_writer(dir) + "exit 0"), 30s);
          if (!ran || !ran->success()) outcome = 2;
          // Nothing escaped; a process caught in its exec may show no environment for a moment.
          if (outcome == 0 && !eventually([&] { return !processes_marked(dir.path()).empty(); }, 1s)) outcome = 3;
        }
        if (outcome == 0 && !processes_marked(dir.path()).empty()) outcome = 4;
        ::_exit(outcome);
      },
      ::testing::ExitedWithCode(0), "");
  expect_nothing_left(dir);
}

// A parent that dies between the fork and the parent-death signal: the child must see it gone
// and never run the program, which would otherwise run with nobody to stop it.
TEST(ProcessTieDeathTest, AParentThatDiesBeforeTheTieNeverSeesTheProgramRun) {
  for (const auto death : {ParentDeath::KillChild, ParentDeath::KillTree}) {
    SCOPED_TRACE(death == ParentDeath::KillTree ? "tied with its tree" : "tied");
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
