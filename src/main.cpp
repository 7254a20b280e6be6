#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "app/desktop.hpp"
#include "app/worker_modes.hpp"

namespace {

// Exact bytes only: no case folding, no "=value", no trimming.
keldane::app::Mode choose_mode(int argc, char** argv) {
  using keldane::app::Mode;
  if (argc < 2 || argv[1] == nullptr) return Mode::Desktop;
  const std::string_view flag(argv[1]);
  if (flag == "--codex-night-worker") return Mode::CodexNightWorker;
  if (flag == "--claude-night-worker") return Mode::ClaudeNightWorker;
  if (flag == "--night-coordinator-worker") return Mode::NightCoordinatorWorker;
  return Mode::Desktop;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const auto mode = choose_mode(argc, argv);
    if (mode == keldane::app::Mode::Desktop) return keldane::app::run();
    keldane::app::run_worker(mode);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keldane: unrecoverable error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "keldane: unrecoverable error\n");
  }
  return 101;
}
