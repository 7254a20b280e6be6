#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/own_text.hpp"
#include "control_board/control_board.hpp"

namespace keldane::control_board {
namespace {

TEST(SideEffect, KeywordsMatchAnywhereAfterLowerCasing) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"Deploy the docs", true},
      {"Cancelled build", true},
      {"메일 보내기 기능 수정", true},
      {"리팩터링만 합니다", false},
      {"Resend the report", true},
      {"Mergeable state check", true},
      {"emails", true},
      {"deployment", true},
      {"결제 모듈 테스트", true},
      {"파일 업로드 수정", true},
      {"PUBLISH", true},
      {"ＳＥＮＤ", false},  // full-width letters lower to full-width letters, not ASCII
      // The full mapping lowers "İ" to "i" and a combining dot, so this is no longer "invite".
      {"İnvite", false},
      {"Write tests for the parser", false},
      {"Sharing is caring", false},  // "shar-ing" holds no "share"
      {"purchase order", true},
      {"Unshared cache", true},
      {"Clean up the inbox", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(may_have_external_side_effect(text), expected) << text;
  }
}

// The night contract forbids sending, deploying, deleting and paying in those very words: the
// rule is the application's, not a goal's, and only the words around it count.
TEST(SideEffect, TheContractsOwnRuleIsNoSignal) {
  const std::string rule(connectors::own_text::kNoSideEffectsRule);
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(connectors::own_text::kContractConstraints), false},
      {"Constraints\n" + rule, false},
      {"Split the install guide\n\nConstraints\n" + rule, false},
      {"외부 메시지 전송, 게시,\n배포, push, merge, 삭제, 구매, 결제를 하지 말 것.", false},
      {"Deploy the docs\n\nConstraints\n" + rule, true},
      {rule + " 그리고 결제 모듈을 삭제", true},
      // Only the whole rule is the application's; a user's own "do not delete" still counts.
      {"삭제하지 말 것", true},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(may_have_external_side_effect(text), expected) << text;
  }
}

}  // namespace
}  // namespace keldane::control_board
