#include "codex_dispatch/worker/app_server.hpp"

#include <gtest/gtest.h>

#include "codex_dispatch/worker/worker_home.hpp"

namespace keldane::codex_dispatch::worker {
namespace {

using namespace std::chrono_literals;

TEST(CodexWorkerGuardTest, ASpentBudgetInterruptsTheTurn) {
  testing::WorkerHome f;
  auto server = start_app_server(f.codex, f.workspace);
  ASSERT_TRUE(server) << server.error();
  // One round trip first: the fake is up and reading, however slowly the machine started it.
  ASSERT_TRUE(worker::send_request(*server, 1, "initialize", {{"capabilities", {{"experimentalApi", true}}}}));
  ASSERT_TRUE(worker::receive_response(*server, 1, 60s));
  RunningCodexTurn turn{*server, std::string(testing::kThread), "turn-1", 1};
  const auto started = std::chrono::steady_clock::now();
  guard_turn(turn);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1s);
  // Unanswered, the wait would end only after the budget and the whole interrupt wait (5 s).
  EXPECT_LT(took, 6s) << "the interrupt's answer ends the wait";
  server->kill();
  server->exit_status(5s);
  const auto received = f.lines("codex.in");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received.back(), R"({"id":90,"method":"turn/interrupt","params":{"threadId":")" +
                                 std::string(testing::kThread) + R"(","turnId":"turn-1"}})");
}

TEST(CodexWorkerGuardTest, AServerThatNeverAnswersTimesOutTheWait) {
  testing::WorkerHome f;
  f.home.write_script(".local/bin/codex", "exec sleep 60\n");
  auto server = start_app_server(f.codex, f.workspace);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(worker::send_request(*server, 1, "initialize", json::SortedValue::object()));
  const auto answer = worker::receive_response(*server, 1, 600ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Codex app-server 응답 시간이 초과되었습니다.");
}

// A server that ends before it answers says why in its own first words, its credentials masked,
// and its last lines and flood of output are not carried along.
TEST(CodexWorkerGuardTest, AServerThatEndsEarlySaysWhyInItsOwnWords) {
  testing::WorkerHome f;
  f.home.write_script(".local/bin/codex",
                      "echo 'codex: cannot open /opt/codex/lib/codex.js' >&2\n"
                      "echo '  OPENAI_API_KEY=sk-proj-abcdefghijklmnopqrstuvwxyz0123' >&2\n"
                      "echo >&2\n"
                      "for i in 1 2 3 4 5 6 7 8; do echo \"line $i\" >&2; done\n"
                      "head -c 100000 /dev/zero | tr '\\0' x >&2\n"
                      "exit 1\n");
  auto server = start_app_server(f.codex, f.workspace);
  ASSERT_TRUE(server) << server.error();
  (void)worker::send_request(*server, 1, "initialize", json::SortedValue::object());
  const auto answer = worker::receive_response(*server, 1, 60s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Codex app-server 응답 통로가 닫혔습니다. codex: cannot open /opt/codex/lib/codex.js / "
            "[민감값 숨김] / line 1 / line 2 / line 3 / line 4");
}

}  // namespace
}  // namespace keldane::codex_dispatch::worker
