// The chat and sign-in commands end to end through keldane-invoke, with fake tools in the home.
#include <gtest/gtest.h>

#include <sstream>

#include "chat/chat_fixture.hpp"
#include "support/invoke.hpp"
#include "support/sanitizer_env.hpp"

namespace keldane {
namespace {

using chat::testing::ChatHome;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr const char* kTurn = R"({"account":{"type":"chatgpt","planType":"plus"},"stream":[
    {"send":{"method":"item/agentMessage/delta","params":{"threadId":"thread-1","turnId":"turn-1","delta":"Quiet day."}}},
    {"send":{"method":"turn/completed","params":{"threadId":"thread-1","turn":{"id":"turn-1","status":"completed"}}}}]})";

TEST(ChatInvokeTest, SendChatMessagePrintsEachEventBeforeTheAnswer) {
  ChatHome home;
  home.install_codex();
  home.codex_scenario(kTurn);
  const auto result = testing::invoke_command(
      home.path(), "send_chat_message",
      R"({"request":{"provider":"codex_subscription","content":"How was today?","language":"en"},"onEvent":"__CHANNEL__:1"})");
  ASSERT_EQ(result.status.code, 0) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 6u) << result.out;
  const char* tags[] = {"session_created", "turn_started", "assistant_delta", "message_completed", "turn_completed"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(json::SortedValue::parse(lines[i])["event"], tags[i]) << lines[i];
    EXPECT_TRUE(lines[i].starts_with(R"({"event":")")) << lines[i];
  }
  const auto answer = json::SortedValue::parse(lines[5]);
  EXPECT_EQ(answer["status"], "idle");
  EXPECT_EQ(answer["last_message"], "Quiet day.");
  EXPECT_EQ(answer["native_session_id"], "thread-1");

  const auto stored = testing::invoke_command(home.path(), "load_operator_chat_session",
                                              R"({"sessionId":")" + answer["id"].get<std::string>() + R"("})");
  ASSERT_EQ(stored.status.code, 0) << stored.err;
  EXPECT_EQ(json::SortedValue::parse(stored.out)["messages"].size(), 2u);
}

TEST(ChatInvokeTest, RefusalsAndFailuresAnswerOnStderr) {
  ChatHome home;
  home.install_codex();
  home.codex_scenario(R"({"account":{"type":"chatgpt"},"stream":[{"exit":3}]})");
  const auto empty = testing::invoke_command(
      home.path(), "send_chat_message",
      R"({"request":{"provider":"codex_subscription","content":" ","language":"en"},"onEvent":"__CHANNEL__:1"})");
  EXPECT_EQ(empty.status.code, 1);
  EXPECT_EQ(empty.err, "메시지가 비어 있습니다.\n");
  EXPECT_EQ(empty.out, "");

  const auto died = testing::invoke_command(
      home.path(), "send_chat_message",
      R"({"request":{"provider":"codex_subscription","content":"hi","language":"en"},"onEvent":"__CHANNEL__:1"})");
  EXPECT_EQ(died.status.code, 1);
  EXPECT_EQ(died.err, "Codex app-server가 답변 완료 전에 종료되었습니다.\n");
  const auto lines = lines_of(died.out);
  ASSERT_FALSE(lines.empty());
  const auto failed = json::SortedValue::parse(lines.back());
  EXPECT_EQ(failed["event"], "failed");
  EXPECT_EQ(failed["turn_id"], nullptr);
  EXPECT_EQ(failed["message"], "Codex app-server가 답변 완료 전에 종료되었습니다.");

  const auto unknown = testing::invoke_command(home.path(), "load_chat_models", R"({"provider":"grok"})");
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_NE(unknown.err.find("unknown variant `grok`"), std::string::npos);
}

TEST(ChatInvokeTest, ProvidersConnectionsAndModels) {
  ChatHome home;
  home.install_codex();
  home.codex_scenario(R"({"account":{"type":"chatgpt","planType":"pro"},"models":[{"id":"gpt-5"}]})");
  const auto providers = testing::invoke_command(home.path(), "load_chat_providers", "{}");
  ASSERT_EQ(providers.status.code, 0) << providers.err;
  const auto options = json::SortedValue::parse(providers.out);
  EXPECT_EQ(options[0]["available"], true);
  EXPECT_EQ(options[0]["plan"], "pro");
  EXPECT_EQ(options[1]["available"], false);

  const auto connections = testing::invoke_command(home.path(), "load_provider_connections", "{}");
  ASSERT_EQ(connections.status.code, 0) << connections.err;
  EXPECT_EQ(json::SortedValue::parse(connections.out)[0]["auth_method"], "ChatGPT OAuth");

  const auto models = testing::invoke_command(home.path(), "load_chat_models", R"({"provider":"codex_subscription"})");
  ASSERT_EQ(models.status.code, 0) << models.err;
  EXPECT_EQ(models.out,
            R"([{"id":"gpt-5","display_name":"gpt-5","description":"","is_default":false,"default_effort":null,"supported_efforts":[]}])"
            "\n");
}

TEST(ChatInvokeTest, SignInCommandsNeverLeaveTheProgramBehind) {
  ChatHome home;
  home.install_claude();
  home.claude_scenario(R"({"login":{"sleep":600}})");
  const auto started = testing::invoke_command(home.path(), "start_provider_login", R"({"provider":"claude_subscription"})");
  ASSERT_EQ(started.status.code, 0) << started.err;
  const auto result = json::SortedValue::parse(started.out);
  EXPECT_EQ(result["state"], "waiting");
  EXPECT_EQ(result["fallback_command"], "claude auth login --claudeai");
  // The sign-in ends with the application that started it.
  EXPECT_TRUE(chat::testing::processes_started_from(home.path()).empty());

  const auto polled = testing::invoke_command(home.path(), "poll_provider_login", R"({"provider":"claude_subscription"})");
  ASSERT_EQ(polled.status.code, 0) << polled.err;
  EXPECT_EQ(json::SortedValue::parse(polled.out)["state"], "error");
  const auto cancelled = testing::invoke_command(home.path(), "cancel_provider_login", R"({"provider":"codex_subscription"})");
  EXPECT_EQ(cancelled.out, "null\n");
}

}  // namespace
}  // namespace keldane

namespace keldane {
namespace {

// The application dies mid-turn: the conversation it left running is failed once it is stale.
TEST(ChatInvokeTest, ATurnCutOffByTheApplicationsDeathIsRecoveredAsFailed) {
  ChatHome home;
  home.install_codex();
  home.codex_scenario(R"({"account":{"type":"chatgpt"},"stream":[
      {"send":{"method":"item/agentMessage/delta","params":{"threadId":"thread-1","turnId":"turn-1","delta":"half"}}},
      {"sleep":600}]})");
  platform::ProcessSpec spec;
  spec.program = KELDANE_INVOKE_PATH;
  spec.args = {"send_chat_message",
               R"({"request":{"provider":"codex_subscription","content":"hi","language":"en"},"onEvent":"__CHANNEL__:1"})"};
  spec.env_mode = platform::EnvMode::Clear;
  spec.env_set = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  testing::keep_sanitizer_settings(spec);
  spec.stdout_mode = platform::OutputMode::Lines;
  auto spawned = platform::spawn(spec);
  ASSERT_TRUE(spawned.has_value());
  std::optional<platform::ChildProcess> app(std::move(*spawned));
  // Killed once it has relayed the first delta.
  for (int i = 0; i < 3; ++i) {
    const auto line = app->poll_line(std::chrono::seconds(30));
    ASSERT_EQ(line.status, platform::PollStatus::Line);
  }
  app->kill_group();
  ASSERT_TRUE(app->wait(std::chrono::seconds(10)));
  app.reset();  // reaped, as the application's parent would

  const auto sessions = home.store().list_sessions();
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].status, "running");  // not stale yet

  platform::ManualClock later(std::chrono::system_clock::now() + std::chrono::seconds(301));
  const auto reopened = chat::ChatStore::open(home.store().path(), later);
  ASSERT_TRUE(reopened.has_value());
  const auto recovered = reopened->load_conversation((*sessions)[0].id);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->session.status, "failed");
  EXPECT_EQ(recovered->session.last_error, "The app stopped before this turn completed.");
  ASSERT_EQ(recovered->messages.size(), 1u);
  EXPECT_EQ(recovered->messages[0].content, "hi");
  // The server lost its client with the application and ended by itself.
  bool server_ended = false;
  for (int i = 0; i < 500 && !server_ended; ++i) {
    server_ended = chat::testing::processes_started_from(home.path()).empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(server_ended);
}

}  // namespace
}  // namespace keldane
