#include "chat/operator_prompts.hpp"

#include <gtest/gtest.h>

#include "chat/bookkeeping.hpp"
#include "chat/chat_fixture.hpp"

namespace keldane::chat {
namespace {

TEST(SingleTurnPromptTest, FramesTheTrimmedMessage) {
  const struct {
    std::optional<double> hours;
    const char* language;
    const char* prompt;
  } cases[] = {
      {std::nullopt, "en", "This is an ordinary conversation with no time budget.\n\nUser: hi  there"},
      {7, "en", "Overnight mode is active with a 7.0-hour budget.\n\nUser: hi  there"},
      {7.5, "ko", "야간 모드가 켜져 있고 시간 예산은 7.5시간입니다.\n\n사용자: hi  there"},
      {std::nullopt, "fr", "시간 예산이 없는 일반 대화입니다.\n\n사용자: hi  there"},
  };
  for (const auto& c : cases) EXPECT_EQ(single_turn_prompt("\n hi  there \t", c.hours, c.language), c.prompt);
  EXPECT_EQ(operator_instructions("en"), kOperatorInstructionsEn);
  EXPECT_EQ(operator_instructions("ko"), kOperatorInstructionsKo);
  EXPECT_FALSE(kOperatorInstructionsKo.ends_with("\n"));
}

TEST(AsksForOvernightTest, KeywordsAfterLowerCasing) {
  for (const char* text : {"What's the ROI tonight?", "run it OVERNIGHT", "오늘 밤 할 일", "남은 사용량은?", "수면 중"}) {
    EXPECT_TRUE(asks_for_overnight(text)) << text;
  }
  for (const char* text : {"What about tonight?", "저녁에 뭐 해", "plain question"}) {
    EXPECT_FALSE(asks_for_overnight(text)) << text;
  }
}

TEST(PersistCompletedTurnTest, StoresTheAnswerAsReceivedAndMarksOvernightTurns) {
  testing::ChatHome home;
  model::ChatTurnRequest request;
  request.content = "hi";
  request.language = "en";
  const auto created = home.store().create_session(request);
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(home.store().prepare_turn(created->id, request).has_value());

  testing::EventLog log;
  EXPECT_EQ(persist_completed_turn(home.store(), created->id, "t", "Claude Code CLI", " \n", {}, log.sink()).error(),
            "모델이 빈 답변을 반환했습니다.");
  EXPECT_TRUE(log.events.empty());

  const std::vector<model::ChatToolTrace> traces = {{"recommend_overnight", "오늘 밤 ROI 추천", "failed", false}};
  const auto session =
      persist_completed_turn(home.store(), created->id, "t", "Claude Code CLI", "\n\nanswer ", traces, log.sink());
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->status, "idle");
  EXPECT_EQ(log.tags(), (std::vector<std::string>{"message_completed", "turn_completed"}));
  const auto message = log.all<model::chat_event::MessageCompleted>()[0].message;
  EXPECT_EQ(message.content, "\n\nanswer ");
  EXPECT_EQ(message.suggested_view, "overnight");
  EXPECT_EQ(message.tools.size(), 1u);
}

TEST(InsertOptionalStringTest, OnlyNonEmptyValuesIntoObjects) {
  json::SortedValue object = {{"model", "old"}};
  insert_optional_string(object, "model", std::string("new"));
  insert_optional_string(object, "effort", std::string());
  insert_optional_string(object, "other", std::nullopt);
  EXPECT_EQ(object, json::SortedValue({{"model", "new"}}));
  json::SortedValue array = json::SortedValue::array();
  insert_optional_string(array, "model", std::string("x"));
  EXPECT_TRUE(array.empty());
}

}  // namespace
}  // namespace keldane::chat
