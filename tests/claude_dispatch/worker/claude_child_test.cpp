// Claude Code as the worker's child, driven in this process against the fake Claude Code.
#include "claude_dispatch/worker/claude_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "claude_worker_home.hpp"
#include "support/process_state.hpp"
#include "support/scoped_env.hpp"

namespace keldane::claude_dispatch::worker {
namespace {

using namespace std::chrono_literals;
using testing::ClaudeWorkerHome;
using test_support::ScopedEnv;

// Nothing of the process group left running: not the fake Claude Code, nor the sleep it started.
bool group_gone(pid_t group) {
  for (int tries = 0; tries < 200 && test_support::group_running(group) > 0; ++tries) std::this_thread::sleep_for(50ms);
  return test_support::group_running(group) == 0;
}

// The time cap passes while Claude Code still works: it is stopped with everything it started, the
// receipt ends "timed_out", and the worker does not wait any longer than the cap.
TEST(ClaudeChildTest, TheTimeCapStopsEverythingAndEndsTimedOut) {
  ClaudeWorkerHome home;
  ScopedEnv home_env("HOME", home.home.path().c_str());
  ScopedEnv data_env("XDG_DATA_HOME", home.data.c_str());
  home.set("fork-sleep", "60");
  home.set("fork-job", "");
  const auto request = home.request();
  const auto receipt = ledger::ClaudeRunReceipt::accepted(request.idempotency_key, request.source_session_id,
                                                          request.workspace, request.prompt,
                                                          request.max_runtime_seconds, request.max_turns);
  ASSERT_TRUE(ledger::claim_receipt(receipt));

  auto claude = start_claude(home.home / ".local/bin/claude", home.workspace, route_facts::run_holds(home.workspace), request, receipt);
  ASSERT_TRUE(claude) << claude.error();
  const auto pid = static_cast<pid_t>(claude->pid());
  // The fake has taken the contract and sleeps.
  for (int tries = 0; tries < 200 && home.read("fork-stdin.txt") != request.prompt; ++tries) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(home.read("fork-stdin.txt"), request.prompt);

  claude->guard_until_end(1s);
  const auto stored = ledger::read_receipt_at(home.receipts, home.key());
  ASSERT_TRUE(stored && *stored) << (stored ? "no receipt" : stored.error());
  EXPECT_EQ((*stored)->state, "timed_out");
  EXPECT_EQ((*stored)->error, "승인한 최대 실행 시간에 도달해 Claude 프로세스를 중단했습니다.");
  EXPECT_TRUE((*stored)->completed_at);
  EXPECT_EQ((*stored)->exit_code, std::nullopt);
  EXPECT_TRUE(group_gone(pid)) << "Claude Code's group " << pid << " outlived the cap";
  test_support::expect_run_ended(home.home.path().string(), home.home / "late",
                                 std::chrono::steady_clock::now() + 3s);
}

}  // namespace
}  // namespace keldane::claude_dispatch::worker
