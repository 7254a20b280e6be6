#include "base/owned_threads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A briefer exit destructor, for rounds by the thousand: a joiner that returns before it has run
// still reads it as not done.
struct BriefExit {
  ~BriefExit() {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    exits_done.fetch_add(1);
  }
};

// Bodies that end together as the owner joins them (a command that replies, and whose table is
// then joined or destroyed): the joiner returns only once every thread's exit destructors have
// run, and an owner destroyed then never holds a thread left unjoined (which would abort). The
// bodies spin rather than sleep, so that they end within the joiner's first steps.
TEST(ThreadOwnerTest, BodiesEndingAsTheOwnerJoinsAreAllJoined) {
  constexpr int kRounds = 3'000;
  for (const bool destroy : {false, true}) {
    for (const int count : {1, 4}) {
      SCOPED_TRACE(std::to_string(count) + (destroy ? " threads, the owner destroyed" : " threads, join_all"));
      int round = 0;
      for (; round < kRounds; ++round) {
        exits_done = 0;
        std::atomic<bool> go{false};
        {
          ThreadOwner owner;
          for (int i = 0; i < count; ++i) {
            owner.start([&go] {
              thread_local BriefExit brief;
              (void)brief;
              // Yielding: a bare spin starves the starting thread on a small or instrumented machine.
              while (!go.load()) std::this_thread::yield();
            });
          }
          go = true;
          if (!destroy) {
            owner.join_all();
            if (exits_done.load() != count) break;
          }
        }
        if (exits_done.load() != count) break;
      }
      EXPECT_EQ(round, kRounds) << "a joiner returned before every thread had ended";
    }
  }
}

// A caller that joins while another is still joining (a second join_all, a join_if_idle, or
// join_all beside a start that joins what has ended) returns only once every thread has ended.
TEST(ThreadOwnerTest, ConcurrentJoinersEachWaitForEveryThreadsEnd) {
  struct Case {
    std::string name;
    bool body_ends_first;                        // the body returns before the first joiner comes
    std::function<void(ThreadOwner&)> first;     // joining when the second comes
    std::function<void(ThreadOwner&)> second;
  };
  const auto join_all = [](ThreadOwner& owner) { owner.join_all(); };
  const std::vector<Case> cases = {
      {"two join_all", false, join_all, join_all},
      {"join_all, then join_if_idle", false, join_all,
       [](ThreadOwner& owner) {
         while (!owner.join_if_idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       }},
      {"start joining an ended thread, then join_all", true, [](ThreadOwner& owner) { owner.start([] {}); },
       join_all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exits_done = 0;
    ThreadOwner owner;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    owner.start([released] {
      thread_local SlowExit slow;
      (void)slow;
      released.wait();
    });
    if (c.body_ends_first) {
      release.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int first_saw = -1;
    int second_saw = -1;
    std::thread first([&] {
      c.first(owner);
      first_saw = exits_done.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread second([&] {
      c.second(owner);
      second_saw = exits_done.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!c.body_ends_first) release.set_value();
    first.join();
    second.join();
    EXPECT_EQ(first_saw, 1);
    EXPECT_EQ(second_saw, 1) << "the second caller returned while the thread was still ending";
  }
}

// How many background threads have begun and not yet ended to their last exit destructor.
std::atomic<int> background_alive{0};
std::atomic<bool> background_exiting{false};

// Holds its thread's place in `background_alive` until the thread's exit destructors have run.
struct AliveUntilExit {
  AliveUntilExit() { background_alive.fetch_add(1); }
  ~AliveUntilExit() {
    background_exiting = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    background_alive.fetch_sub(1);
  }
};

void write_stderr(std::string_view text) { [[maybe_unused]] auto written = ::write(2, text.data(), text.size()); }

// Registered last, so it runs before any other exit handler could free what a thread still uses.
void refuse_exit_under_background_thread() {
  if (background_alive.load() == 0) return write_stderr("exit handlers ran\n");
  write_stderr("an exit handler ran while a background thread had not ended\n");
  ::_exit(70);
}

// The last step of an entry point, in a process of its own (the background threads are the
// process's): a background body still running ends the process at once with its status, and no
// exit handler runs under it; a body that has returned is waited for to its thread's very end,
// and then the exit handlers run as usual.
TEST(FinishProcessDeathTest, ExitHandlersNeverRunUnderABackgroundThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using ::testing::HasSubstr;
  using ::testing::Not;
  struct Case {
    std::string name;
    bool runs_on;
    ::testing::Matcher<const std::string&> said;
  };
  const std::vector<Case> cases = {
      {"a body that runs on", true, Not(HasSubstr("exit handler"))},
      {"a body that has returned, its thread still exiting", false, HasSubstr("exit handlers ran")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::atexit(refuse_exit_under_background_thread);
          const bool runs_on = c.runs_on;
          background_threads().start([runs_on] {
            thread_local AliveUntilExit alive;
            (void)alive;
            if (runs_on) std::this_thread::sleep_for(std::chrono::seconds(30));
          });
          while (background_alive.load() == 0 || (!runs_on && !background_exiting.load())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          std::exit(finish_process(7));
        },
        ::testing::ExitedWithCode(7), c.said);
  }
}

}  // namespace
}  // namespace keldane
