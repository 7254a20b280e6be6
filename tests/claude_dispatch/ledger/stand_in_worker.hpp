#pragma once

// A stand-in for the night worker that wrote a receipt: a live process whose pid and start time
// the receipt records, until the test ends it as a worker ends once its run is over.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "claude_dispatch/ledger/receipt.hpp"
#include "platform/process.hpp"
#include "platform/process_liveness.hpp"

namespace keldane::test_support {

class StandInWorker {
 public:
  StandInWorker() {
    platform::ProcessSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"600"};
    auto child = platform::spawn(spec);
    if (!child) {
      ADD_FAILURE() << "the stand-in worker did not start: " << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    started_ = platform::process_start_time(child_->pid());
    EXPECT_TRUE(started_);
  }
  ~StandInWorker() { end(); }
  StandInWorker(const StandInWorker&) = delete;
  StandInWorker& operator=(const StandInWorker&) = delete;

  // The receipt names this process as the worker that wrote it.
  void sign(claude_dispatch::ledger::ClaudeRunReceipt& receipt) const {
    receipt.worker_pid = child_ ? static_cast<std::uint32_t>(child_->pid()) : 0;
    receipt.worker_started = started_;
  }

  // Ended and collected: its pid no longer names it.
  void end() {
    if (!child_) return;
    child_->kill_group();
    EXPECT_TRUE(child_->wait(std::chrono::seconds(20)));
    child_.reset();
  }

 private:
  std::optional<platform::ChildProcess> child_;
  std::optional<std::uint64_t> started_;
};

}  // namespace keldane::test_support
