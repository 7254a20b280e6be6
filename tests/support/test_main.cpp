#include <gtest/gtest.h>

#include <csignal>
#include <string_view>

#include "app/worker_modes.hpp"

int main(int argc, char** argv) {
  // Tests write into pipes of children that may already be gone.
  std::signal(SIGPIPE, SIG_IGN);
  // A start run inside a test launches this executable as its worker, as the application does.
  if (argc >= 2 && std::string_view(argv[1]) == "--codex-night-worker") {
    keldane::app::run_worker(keldane::app::Mode::CodexNightWorker);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
