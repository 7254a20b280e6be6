// A Codex night turn whose worker is killed mid-turn, read back through keldane-invoke as the window
// reads it: Codex's rollout still says the turn is in progress, and nothing of the run is left to
// say otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "codex_dispatch/ledger/worker_record.hpp"
#include "codex_dispatch/worker/worker_home.hpp"
#include "model/json/json.hpp"
#include "model/night_run.hpp"
#include "platform/process.hpp"
#include "support/invoke.hpp"
#include "support/sanitizer_env.hpp"

namespace keldane::codex_dispatch::ledger {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts the night worker on the home's request and waits for its start reply; the fake is then
// told the reply was read, so what the scenario does after the reply happens only now.
void start_worker(const testing::WorkerHome& f) {
  platform::ProcessSpec spec;
  spec.program = KELDANE_APP_PATH;
  spec.args = {"--codex-night-worker"};
  spec.env_mode = platform::EnvMode::Clear;
  spec.env_set = {{"HOME", f.home.path().string()}, {"PATH", "/usr/bin:/bin"}};
  keldane::testing::keep_sanitizer_settings(spec);
  spec.stdin_mode = platform::InputMode::Bytes;
  spec.stdin_bytes = f.request();
  spec.stdout_mode = platform::OutputMode::Lines;
  auto worker = platform::spawn(spec);
  ASSERT_TRUE(worker) << worker.error();
  const auto deadline = Clock::now() + 90s;
  auto next = worker->poll_line(1s);
  while (next.status != platform::PollStatus::Line && next.status != platform::PollStatus::Ended &&
         Clock::now() < deadline) {
    next = worker->poll_line(1s);
  }
  ASSERT_EQ(next.status, platform::PollStatus::Line) << "the worker never replied";
  EXPECT_NE(next.line.find(R"("kind":"started")"), std::string::npos) << next.line;
  f.reply_read();
  // Killed by the test's watcher once the fake asks for it.
  EXPECT_TRUE(worker->wait(90s)) << "the worker was not killed";
}

model::NightRunRecord codex_row(const testing::WorkerHome& f) {
  const auto result = keldane::testing::invoke_command(f.home.path(), "load_night_run_history", "{}");
  EXPECT_EQ(result.status.code, 0) << result.err;
  auto history = json::read_text<model::NightRunHistory>(result.out);
  EXPECT_TRUE(history) << history.error();
  if (!history || history->runs.empty()) return {};
  return history->runs.front();
}

TEST(AbandonedCodexTurnTest, AWorkerKilledMidTurnReadsEndedWithinAMinute) {
  testing::WorkerHome f;
  f.scenario(R"("after_turn":[{"await_reply":true},{"kill_parent":true},{"sleep":60}])");
  start_worker(f);
  const auto killed = Clock::now();
  for (int tries = 0; tries < 600 && f.servers_running() > 0; ++tries) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(f.servers_running(), 0u) << "the app-server outlived its killed worker";
  EXPECT_NE(f.rollout_text().find(std::string(testing::kKey)), std::string::npos);
  EXPECT_EQ(f.rollout_text().find("task_complete"), std::string::npos) << "the turn never wrote its end";

  model::NightRunRecord row = codex_row(f);
  // The keeper between the worker and the server may take a moment more to end.
  while (row.status == "running" && Clock::now() - killed < 60s) {
    std::this_thread::sleep_for(1s);
    row = codex_row(f);
  }
  EXPECT_EQ(row.idempotency_key, testing::kKey);
  EXPECT_EQ(row.status, "blocked");
  EXPECT_EQ(row.outcome, "blocked");
  EXPECT_EQ(row.error, std::string(kWorkersGone));
  EXPECT_LT(Clock::now() - killed, 60s);
}

}  // namespace
}  // namespace keldane::codex_dispatch::ledger
