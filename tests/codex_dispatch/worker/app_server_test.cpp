#include "codex_dispatch/worker/app_server.hpp"

#include <gtest/gtest.h>

#include "codex_dispatch/worker/worker_home.hpp"

namespace keldane::codex_dispatch::worker {
namespace {

using namespace std::chrono_literals;

TEST(CodexWorkerGuardTest, ASpentBudgetInterruptsTheTurn) {
  testing::WorkerHome f;
  auto server = start_app_server(f.codex);
  ASSERT_TRUE(server) << server.error();
  RunningCodexTurn turn{*server, std::string(testing::kThread), "turn-1", 1};
  const auto started = std::chrono::steady_clock::now();
  guard_turn(turn);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s) << "the interrupt's answer ends the wait";
  server->kill();
  server->exit_status(5s);
  EXPECT_EQ(f.lines("codex.in"), std::vector<std::string>{R"({"id":90,"method":"turn/interrupt","params":{"threadId":")" +
                                                           std::string(testing::kThread) + R"(","turnId":"turn-1"}})"});
}

TEST(CodexWorkerGuardTest, AServerThatNeverAnswersTimesOutTheWait) {
  testing::WorkerHome f;
  f.home.write_script(".local/bin/codex", "exec sleep 60\n");
  auto server = start_app_server(f.codex);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(worker::send_request(*server, 1, "initialize", json::SortedValue::object()));
  const auto answer = worker::receive_response(*server, 1, 600ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Codex app-server 응답 시간이 초과되었습니다.");
}

}  // namespace
}  // namespace keldane::codex_dispatch::worker
