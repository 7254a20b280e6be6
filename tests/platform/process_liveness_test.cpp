#include "platform/process_liveness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

TEST(ProcessLiveness, StartTimeOfAnotherProcessIsAfterOurs) {
  const auto ours = process_start_time(::getpid());
  const auto init = process_start_time(1);
  ASSERT_TRUE(ours && init);
  EXPECT_LE(*init, *ours);
  EXPECT_TRUE(is_alive(1));
}

}  // namespace
}  // namespace keldane::platform
