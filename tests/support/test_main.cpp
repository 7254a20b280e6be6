#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "app/worker_modes.hpp"
#include "base/owned_threads.hpp"

int main(int argc, char** argv) {
  // Tests write into pipes of children that may already be gone.
  std::signal(SIGPIPE, SIG_IGN);
  // A start run inside a test launches this executable as its worker, as the application does.
  if (const auto mode = keldane::app::choose_mode(argc, argv); mode != keldane::app::Mode::Desktop) {
    keldane::app::run_worker(mode);
    return keldane::finish_process(0);
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // The watchers of the last tests' detached children end within moments of them: they are given
  // those moments, so that none ends beside the exit, unjoined.
  for (int wait = 0; wait < 200 && !keldane::background_threads().join_if_idle(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // As every entry point ends: the reapers and drains the tests started are joined first.
  return keldane::finish_process(result);
}
