#include <gtest/gtest.h>

#include <csignal>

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
  // As every entry point ends: the reapers and drains the tests started are joined first.
  return keldane::finish_process(RUN_ALL_TESTS());
}
