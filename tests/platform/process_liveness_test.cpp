#include "platform/process_liveness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/scratch_dir.hpp"

namespace keldane::platform {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

TEST(ProcessLiveness, OwnProcessIsAliveAndMatchesItsStartTime) {
  const auto started = process_start_time(::getpid());
  ASSERT_TRUE(started);
  EXPECT_TRUE(is_alive(::getpid()));
  EXPECT_TRUE(is_same_process(::getpid(), *started));
  // Same pid, other start time: a reused pid.
  EXPECT_FALSE(is_same_process(::getpid(), *started + 1));
}

TEST(ProcessLiveness, PidsThatAddressGroupsAreNeverAlive) {
  for (const int pid : {0, -1, -::getpgrp()}) {
    EXPECT_FALSE(is_alive(pid)) << pid;
    EXPECT_FALSE(process_start_time(pid)) << pid;
  }
}

TEST(ProcessLiveness, EndedChildIsGone) {
  ScratchDir dir;
  // A name with spaces and parentheses, as a command name may have.
  const auto odd = dir / "a) b (c";
  std::filesystem::copy_file("/bin/sleep", odd);
  ::chmod(odd.c_str(), 0700);

  ProcessSpec spec;
  spec.program = odd;
  spec.args = {"300"};
  spec.stdout_mode = OutputMode::Lines;
  int pid = 0;
  std::uint64_t started = 0;
  {
    auto child = spawn(spec);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    const auto start = process_start_time(pid);
    ASSERT_TRUE(start);
    started = *start;
    EXPECT_TRUE(is_same_process(pid, started));
  }
  EXPECT_FALSE(is_alive(pid));
  EXPECT_FALSE(is_same_process(pid, started));
  EXPECT_FALSE(process_start_time(pid));
}

TEST(ProcessLiveness, ProcessFilesAreReadWhole) {
  // Longer than one read, and with the NULs that separate arguments; sleep takes both.
  const std::string long_argument = "150." + std::string(10'000, '0');
  ProcessSpec spec{.program = "/bin/sleep", .args = {"150", long_argument}};
  spec.stdout_mode = OutputMode::Lines;
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error();
  const std::string nul(1, '\0');
  const std::string expected = "/bin/sleep" + nul + "150" + nul + long_argument + nul;
  // Until the child has started the program, its command line is still ours.
  EXPECT_TRUE(testing::eventually([&] { return read_process_file(child->pid(), "cmdline") == expected; }));
  const auto stat = read_process_stat(child->pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, ::getpid());
  EXPECT_EQ(stat->group, child->pid());  // children start in a group of their own
  EXPECT_EQ(read_process_stat(::getpid())->group, ::getpgrp());
  EXPECT_FALSE(read_process_file(child->pid(), "no-such-entry"));
  EXPECT_FALSE(read_process_file(0, "stat"));
}

// Children end while they are read, at every point of the read: an ended one is nothing, and
// nothing throws.
TEST(ProcessLiveness, ProcessesEndingWhileTheyAreReadAreNothing) {
  std::atomic<bool> done{false};
  std::atomic<int> latest{0};
  std::thread reader([&] {
    while (!done) {
      const int pid = latest.load();
      (void)read_process_file(pid, "cmdline");
      (void)read_process_file(pid, "environ");
      (void)read_process_stat(pid);
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto child = spawn(ProcessSpec{.program = "/bin/true"});
    if (!child) {
      ADD_FAILURE() << child.error();
      break;
    }
    latest = child->pid();
  }
  done = true;
  reader.join();
  EXPECT_FALSE(listed_processes().empty());
}

TEST(ProcessLiveness, StartTimeOfAnotherProcessIsAfterOurs) {
  const auto ours = process_start_time(::getpid());
  const auto init = process_start_time(1);
  ASSERT_TRUE(ours && init);
  EXPECT_LE(*init, *ours);
  EXPECT_TRUE(is_alive(1));
}

}  // namespace
}  // namespace keldane::platform
