#include "base/owned_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace keldane {
namespace {

std::atomic<int> exits_done{0};

// Runs at its thread's exit, after the body has returned, as a library's per-thread cleanup does.
struct SlowExit {
  ~SlowExit() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    exits_done.fetch_add(1);
  }
};

TEST(ThreadOwnerTest, JoiningWaitsForEveryThreadsExitDestructors) {
  exits_done = 0;
  {
    ThreadOwner owner;
    for (int i = 0; i < 4; ++i) {
      owner.start([] { thread_local SlowExit slow; (void)slow; });
    }
    owner.join_all();
    EXPECT_EQ(exits_done.load(), 4);
    owner.start([] { thread_local SlowExit slow; (void)slow; });
  }  // the destructor joins too
  EXPECT_EQ(exits_done.load(), 5);
}

TEST(ThreadOwnerTest, JoinsOnlyWhenNoBodyIsRunning) {
  ThreadOwner owner;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  owner.start([released] { released.wait(); });
  EXPECT_FALSE(owner.join_if_idle());
  release.set_value();
  owner.join_all();
  EXPECT_TRUE(owner.join_if_idle());
}

TEST(ThreadOwnerTest, AThrowingBodyEndsItsThreadAndTheOthersRunOn) {
  ThreadOwner owner;
  std::atomic<int> ran{0};
  owner.start([] { throw std::runtime_error("lost"); });
  owner.start([] { throw 7; });
  owner.start([&ran] { ran.fetch_add(1); });
  owner.join_all();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(owner.join_if_idle());
}

}  // namespace
}  // namespace keldane
