// The approval commands through the command table: challenges in their JSON form, refusals as
// their display texts, and the lock text once the registry's lock is poisoned.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include "app/command_table.hpp"
#include "support/call_command.hpp"
#include "approval/plan_fixture.hpp"
#include "model/json/json.hpp"

namespace keldane::app {
namespace {

using namespace std::chrono_literals;
using approval::testing::kCodexRun;

using test_support::call;

// A plan registered now, as the plan command does after building it.
void register_plan(AppState& state) {
  auto plan = approval::testing::three_lane_plan();
  ASSERT_TRUE(state.approvals.with([&](approval::ApprovalRegistry& registry) -> Result<bool> {
    registry.replace_plan(plan, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now()));
    return true;
  }));
}

TEST(ApprovalCommandsTest, APreparedChallengeComesBackInItsJsonFormAndCancels) {
  AppState state(fail("no store"));
  register_plan(state);
  const std::string args = R"({"draftId":"night:1:alpha:codex:native","idempotencyKey":"kdl-codex-aa11"})";
  const auto before = std::chrono::system_clock::now();
  const auto answer = call(state, "prepare_dispatch_approval", args);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto challenge = json::read_text<model::ApprovalChallenge>(*answer);
  ASSERT_TRUE(challenge.has_value()) << challenge.error();
  EXPECT_TRUE(answer->starts_with(R"({"id":"approval-1-1-aa11","draft_id":"night:1:alpha:codex:native",)"));
  EXPECT_EQ(challenge->confirmation_phrase, "alpha 시작 승인");
  const auto expires = platform::parse_rfc3339_instant(challenge->expires_at);
  ASSERT_TRUE(expires.has_value());
  EXPECT_GE(*expires, before + 299s);
  EXPECT_LE(*expires, std::chrono::system_clock::now() + 300s);

  EXPECT_EQ(call(state, "cancel_dispatch_approval", R"({"approvalId":"approval-1-1-aa11"})").value_or("error"), "null");
  EXPECT_EQ(call(state, "cancel_dispatch_approval", R"({"approvalId":"approval-1-1-aa11"})").value_or("error"), "null");
  EXPECT_FALSE(state.approvals.with([](approval::ApprovalRegistry& r) -> Result<bool> {
    return r.has_challenge("approval-1-1-aa11");
  }).value());

  const auto night = call(state, "prepare_portfolio_approval", "{}");
  ASSERT_TRUE(night.has_value()) << night.error();
  EXPECT_TRUE(night->starts_with(R"({"id":"approval-portfolio-1-2-)")) << *night;
  EXPECT_NE(night->find(R"("confirmation_phrase":"오늘 밤 3개 예약 승인")"), std::string::npos);
}

TEST(ApprovalCommandsTest, RefusalsAnswerTheirDisplayTexts) {
  AppState state(fail("no store"));
  EXPECT_EQ(call(state, "prepare_portfolio_approval", "{}").error(), "한 번에 시작할 수 있는 야간 작업이 없습니다.");
  register_plan(state);
  EXPECT_EQ(call(state, "prepare_dispatch_approval", R"({"draftId":"night:9:ghost","idempotencyKey":"k"})").error(),
            "이 야간 계획은 더 이상 유효하지 않습니다. 추천을 다시 만들어 주세요.");
  EXPECT_EQ(call(state, "prepare_dispatch_approval",
                 R"({"draftId":"night:3:quill:claude:native","idempotencyKey":"kdl-claude-cc33"})")
                .error(),
            "이 작업은 지연 실행 슬롯입니다. 밤 전체 일정으로 승인해 주세요.");
}

TEST(ApprovalCommandsTest, APoisonedLockAnswersItsTextWhileOtherRegistriesWork) {
  AppState state(fail("no store"));
  register_plan(state);
  EXPECT_THROW(state.approvals.with([](approval::ApprovalRegistry&) -> Result<bool> {
    throw std::runtime_error("failed while holding the lock");
  }),
               std::runtime_error);
  const std::string lock_text = "승인 상태를 잠글 수 없습니다.";
  EXPECT_EQ(call(state, "prepare_dispatch_approval",
                 R"({"draftId":"night:1:alpha:codex:native","idempotencyKey":"kdl-codex-aa11"})")
                .error(),
            lock_text);
  EXPECT_EQ(call(state, "cancel_dispatch_approval", R"({"approvalId":"x"})").error(), lock_text);
  EXPECT_EQ(call(state, "prepare_portfolio_approval", "{}").error(), lock_text);
  // An argument error still comes first, before the lock.
  EXPECT_NE(call(state, "prepare_dispatch_approval", "{}").error(), lock_text);
  EXPECT_EQ(call(state, "cancel_night_plan_resume", R"({"challengeId":"x"})").value_or("error"), "null");
}

}  // namespace
}  // namespace keldane::app
