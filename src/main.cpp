#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/desktop.hpp"
#include "app/worker_modes.hpp"
#include "base/owned_threads.hpp"
#include "night_coordinator/workspace_evidence/bounded_capture.hpp"
#include "platform/own_executable.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    namespace evidence = keldane::night_coordinator::workspace_evidence;
    // The coordinator and the morning bound each capture by running it in a child of this program.
    if (argc >= 2 && argv[1] == evidence::kCaptureWorkerFlag) {
      evidence::run_capture_worker_from_stdin();
      return keldane::finish_process(0);
    }
    if (const auto self = keldane::platform::own_executable()) evidence::host_captures_in(*self);
    const auto mode = keldane::app::choose_mode(argc, argv);
    if (mode == keldane::app::Mode::Desktop) return keldane::app::run();
    keldane::app::run_worker(mode);
    return keldane::finish_process(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keldane: unrecoverable error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "keldane: unrecoverable error\n");
  }
  return keldane::finish_process(101);
}
