#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "chat/store_test_support.hpp"

namespace keldane::chat::testing {
namespace {

using ::testing::StartsWith;

const std::vector<model::ChatToolTrace> kTraces = {
    {.tool = "inspect_workspace", .label = "오늘의 관제 문맥", .summary = "3 \"sessions\"\nread", .success = true},
    {.tool = "recommend_overnight", .label = "오늘 밤 ROI 추천", .summary = "failed", .success = false},
};

TEST_F(StoreTest, MessagesAreNumberedAndReadBackAsStored) {
  ChatStore store = open_store();
  auto session = store.create_session(request("hello"));
  ASSERT_TRUE(session.has_value());

  clock_.advance(std::chrono::seconds(1));
  auto question = store.append_message(session->id, {.role = "user", .content = "hello"});
  ASSERT_TRUE(question.has_value()) << question.error();
  clock_.advance(std::chrono::seconds(1));
  auto answer = store.append_message(session->id, {.role = "assistant",
                                                   .content = "hi there",
                                                   .route_label = "ChatGPT Codex app-server",
                                                   .tools = kTraces,
                                                   .suggested_view = "overnight"});
  ASSERT_TRUE(answer.has_value()) << answer.error();

  EXPECT_THAT(question->id, StartsWith("message-"));
  EXPECT_EQ(question->sequence, 1u);
  EXPECT_EQ(answer->sequence, 2u);
  EXPECT_EQ(answer->created_at, time_text());

  auto conversation = store.load_conversation(session->id);
  ASSERT_TRUE(conversation.has_value()) << conversation.error();
  EXPECT_EQ(conversation->session.message_count, 2u);
  EXPECT_EQ(conversation->session.last_message, "hi there");
  EXPECT_EQ(conversation->session.updated_at, answer->created_at);
  ASSERT_EQ(conversation->messages.size(), 2u);

  const model::OperatorChatMessage& user = conversation->messages[0];
  EXPECT_EQ(user.id, question->id);
  EXPECT_EQ(user.session_id, session->id);
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(user.route_label, std::nullopt);
  EXPECT_TRUE(user.tools.empty());
  EXPECT_EQ(user.suggested_view, std::nullopt);

  const model::OperatorChatMessage& assistant = conversation->messages[1];
  EXPECT_EQ(assistant.id, answer->id);
  EXPECT_EQ(assistant.content, "hi there");
  EXPECT_EQ(assistant.route_label, "ChatGPT Codex app-server");
  ASSERT_EQ(assistant.tools.size(), 2u);
  EXPECT_EQ(assistant.tools[0].label, "오늘의 관제 문맥");
  EXPECT_EQ(assistant.tools[0].summary, "3 \"sessions\"\nread");
  EXPECT_TRUE(assistant.tools[0].success);
  EXPECT_FALSE(assistant.tools[1].success);
  EXPECT_EQ(assistant.suggested_view, "overnight");
  EXPECT_EQ(assistant.sequence, 2u);

  EXPECT_EQ(query_text("SELECT tools_json FROM operator_chat_messages WHERE sequence = 1"), "[]");
  EXPECT_EQ(query_text("SELECT tools_json FROM operator_chat_messages WHERE sequence = 2"),
            "[{\"tool\":\"inspect_workspace\",\"label\":\"오늘의 관제 문맥\",\"summary\":\"3 \\\"sessions\\\"\\nread\","
            "\"success\":true},{\"tool\":\"recommend_overnight\",\"label\":\"오늘 밤 ROI 추천\",\"summary\":"
            "\"failed\",\"success\":false}]");
}

TEST_F(StoreTest, DamagedTraceTextGivesAnEmptyListNotAFailure) {
  ChatStore store = open_store();
  auto session = store.create_session(request("hello"));
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(store.append_message(session->id, {.role = "assistant", .content = "a", .tools = kTraces}));
  ASSERT_TRUE(store.append_message(session->id, {.role = "assistant", .content = "b", .tools = kTraces}));
  ASSERT_TRUE(store.append_message(session->id, {.role = "assistant", .content = "c", .tools = kTraces}));
  run_sql("UPDATE operator_chat_messages SET tools_json = 'not json' WHERE sequence = 1");
  // Readable JSON that is not a list of traces: a trace lacking a required key.
  run_sql("UPDATE operator_chat_messages SET tools_json = '[{\"tool\":\"x\",\"label\":\"y\",\"summary\":\"z\"}]' "
          "WHERE sequence = 2");

  auto conversation = store.load_conversation(session->id);
  ASSERT_TRUE(conversation.has_value()) << conversation.error();
  ASSERT_EQ(conversation->messages.size(), 3u);
  EXPECT_TRUE(conversation->messages[0].tools.empty());
  EXPECT_TRUE(conversation->messages[1].tools.empty());
  EXPECT_EQ(conversation->messages[2].tools.size(), 2u);
}

TEST_F(StoreTest, MessageForAnUnknownConversationIsRefusedAndNothingIsStored) {
  ChatStore store = open_store();
  auto stored = store.append_message("chat-missing", {.role = "user", .content = "hello"});
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "대화 메시지를 저장하지 못했습니다: FOREIGN KEY constraint failed");
  EXPECT_EQ(query_text("SELECT count(*) FROM operator_chat_messages"), "0");
}

TEST_F(StoreTest, ConcurrentWritersFromTwoThreadsLoseNoMessage) {
  ChatStore store = open_store();
  auto session = store.create_session(request("hello"));
  ASSERT_TRUE(session.has_value());

  constexpr int kPerWriter = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 2; ++writer) {
    writers.emplace_back([&, writer] {
      for (int i = 0; i < kPerWriter; ++i) {
        auto stored = store.append_message(
            session->id, {.role = "user", .content = "w" + std::to_string(writer) + "-" + std::to_string(i)});
        if (!stored) {
          ++failures;
          ADD_FAILURE() << stored.error();
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  EXPECT_EQ(failures.load(), 0);
  auto conversation = store.load_conversation(session->id);
  ASSERT_TRUE(conversation.has_value());
  ASSERT_EQ(conversation->messages.size(), 2u * kPerWriter);
  for (std::size_t i = 0; i < conversation->messages.size(); ++i) {
    EXPECT_EQ(conversation->messages[i].sequence, i + 1);
  }
}

TEST_F(StoreTest, ConcurrentWritersFromTwoProcessesLoseNoMessage) {
  ChatStore store = open_store();
  auto session = store.create_session(request("hello"));
  ASSERT_TRUE(session.has_value());

  constexpr int kPerWriter = 25;
  const auto write_all = [&](const std::string& name) {
    int failed = 0;
    for (int i = 0; i < kPerWriter; ++i) {
      if (!store.append_message(session->id, {.role = "user", .content = name + std::to_string(i)})) ++failed;
      // Status changes interleave with the messages, as a turn's bookkeeping does.
      if (!store.set_native_session_id(session->id, name)) ++failed;
    }
    return failed;
  };

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(write_all("child-") == 0 ? 0 : 1);
  const int parent_failures = write_all("parent-");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  EXPECT_EQ(parent_failures, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto conversation = store.load_conversation(session->id);
  ASSERT_TRUE(conversation.has_value());
  EXPECT_EQ(conversation->messages.size(), 2u * kPerWriter);
  EXPECT_EQ(conversation->session.message_count, 2u * kPerWriter);
}

TEST_F(StoreTest, OnlyOneOfManySimultaneousTurnsStarts) {
  ChatStore store = open_store();
  auto session = store.create_session(request("hello"));
  ASSERT_TRUE(session.has_value());

  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> turns;
  for (int i = 0; i < 8; ++i) {
    turns.emplace_back([&] {
      auto claimed = store.prepare_turn(session->id, request("go"));
      if (claimed) {
        ++started;
      } else if (claimed.error() == "이 대화에서는 이미 답변을 생성하고 있습니다. 완료된 뒤 다시 보내 주세요.") {
        ++refused;
      } else {
        ADD_FAILURE() << claimed.error();
      }
    });
  }
  for (std::thread& turn : turns) turn.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

}  // namespace
}  // namespace keldane::chat::testing
