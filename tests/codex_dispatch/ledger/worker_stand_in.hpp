#pragma once

// A live Codex night worker for tests of what its record says: the real program in its worker
// mode, held at its first read (its request never comes) until the stand-in is dropped. A record
// naming it names a night worker at work; one naming the test binary names another process.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "codex_dispatch/ledger/worker_record.hpp"
#include "platform/process.hpp"
#include "platform/process_liveness.hpp"
#include "support/sanitizer_env.hpp"

namespace keldane::codex_dispatch::testing {

class WorkerStandIn {
 public:
  WorkerStandIn() {
    platform::ProcessSpec spec;
    spec.program = KELDANE_APP_PATH;
    spec.args = {std::string(ledger::kNightWorkerFlag)};
    keldane::testing::keep_sanitizer_settings(spec);
    spec.stdin_mode = platform::InputMode::Pipe;
    spec.stdout_mode = platform::OutputMode::Capture;
    auto child = platform::spawn(spec);
    if (!child) return;
    child_.emplace(std::move(*child));
    pid = static_cast<std::uint32_t>(child_->pid());
    started = platform::process_start_time(child_->pid()).value_or(0);
  }
  ~WorkerStandIn() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->wait(std::chrono::seconds(10));
  }
  WorkerStandIn(const WorkerStandIn&) = delete;
  WorkerStandIn& operator=(const WorkerStandIn&) = delete;

  // The pair as the worker records itself: the worker and, standing for its server's keeper, itself.
  ledger::CodexTurnWorker pair(std::optional<std::string> turn, std::string recorded_at = "2026-12-15T00:00:00Z") const {
    return {std::move(turn), pid, started, pid, started, std::move(recorded_at), std::nullopt};
  }

  std::uint32_t pid = 0;
  std::uint64_t started = 0;

 private:
  std::optional<platform::ChildProcess> child_;
};

}  // namespace keldane::codex_dispatch::testing
