#include <gtest/gtest.h>

#include <csignal>

#include "app/worker_modes.hpp"

int main(int argc, char** argv) {
  // Tests write into pipes of children that may already be gone.
  std::signal(SIGPIPE, SIG_IGN);
  // A start launched from a test launches this binary: it then serves as the worker, as the
  // application's own executable would.
  if (const auto mode = keldane::app::choose_mode(argc, argv); mode != keldane::app::Mode::Desktop) {
    keldane::app::run_worker(mode);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
