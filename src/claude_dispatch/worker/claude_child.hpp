#pragma once

// Claude Code as the night worker's child: started on the fork, fed the contract, guarded until it
// ends or its time cap passes. Every change of state is written into the run receipt.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "claude_dispatch/ledger/receipt.hpp"
#include "claude_dispatch/worker/night_request.hpp"
#include "route_facts/run_holds.hpp"
#include "platform/process.hpp"

namespace keldane::claude_dispatch::worker {

using route_facts::RunHolds;

// How long the worker waits for Claude Code's output to end once Claude Code itself has ended.
inline constexpr std::chrono::seconds kOutputGrace{10};
// Claude Code's JSON result holds its final reply (up to 128,000 output tokens) and the whole input
// of every tool call the run's permissions denied, so it can pass a MiB; an output past this cap is
// not read, and the run is recorded as failed with kOutputCutError.
inline constexpr std::size_t kOutputCap = 16 * 1024 * 1024;
inline constexpr std::string_view kOutputCutError =
    "Claude Code의 종료 결과가 너무 길어 끝까지 읽지 못했습니다. 작업공간과 fork transcript를 확인해야 합니다.";

// Whether the guard ends every orphan of this process once Claude Code's keeper has ended: only a
// worker process, all of whose children are the run's, may (see platform::adopt_orphans).
enum class Orphans { Leave, End };

class RunningClaude {
 public:
  struct State;
  explicit RunningClaude(std::unique_ptr<State> state);
  RunningClaude(RunningClaude&&) noexcept;
  ~RunningClaude();

  // Claude Code itself (not its keeper): the pid its own session registry knows it by.
  std::uint32_t pid() const;

  // Waits for Claude Code to end, at most the receipt's time cap, and writes the final receipt.
  void guard_until_end(Orphans orphans = Orphans::Leave);
  // The same with another cap (tests cannot wait an hour for the receipt's own).
  void guard_until_end(platform::Duration cap, Orphans orphans = Orphans::Leave);

 private:
  std::unique_ptr<State> state_;
};

// Starts Claude Code on the fork, marks the receipt "running" and hands over the prompt. On failure
// the receipt already holds what happened and the text is the worker's error reply.
// REQUIRES: `receipt` is claimed and still "accepted".
Result<RunningClaude> start_claude(const std::filesystem::path& executable, const std::filesystem::path& workspace,
                                   const RunHolds& holds, const ClaudeWorkerRequest& request,
                                   ledger::ClaudeRunReceipt receipt);

}  // namespace keldane::claude_dispatch::worker
