// The night plan and morning commands through the command table, on a plan ledger in a fixture
// data folder.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "app/command_table.hpp"
#include "model/json/json.hpp"
#include "model/morning.hpp"
#include "model/night_plan.hpp"
#include "model/receipt.hpp"
#include "night_coordinator/history.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "support/call_command.hpp"
#include "support/fixture_home.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keldane::app {
namespace {

using namespace std::chrono_literals;

const std::string kPlan = "kdl-portfolio-0123456789abcdef0123";

using test_support::call;

TEST(NightPlanCommandsTest, HistoryResumeChallengeAndMorningBrief) {
  keldane::testing::TempDir dir;
  test_support::use_data_home(dir.path());
  const platform::WallTime approved = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h);
  ASSERT_TRUE(night_coordinator::ledger::claim(test_support::sample_plan(kPlan, approved)));
  AppState state(fail("no store"));

  const auto history = json::read_text<model::NightPlanHistory>(call(state, "load_night_plan_history", "{}").value());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->plans.size(), 1u);
  EXPECT_EQ(history->plans[0].recovery_state, "recoverable");

  const auto challenge = json::read_text<model::NightPlanResumeChallenge>(
      call(state, "prepare_night_plan_resume", R"({"planId":")" + kPlan + R"("})").value());
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->confirmation_phrase, "밤 계획 3개 복구 승인");
  EXPECT_EQ(call(state, "cancel_night_plan_resume", R"({"challengeId":")" + challenge->id + R"("})").value(), "null");
  EXPECT_EQ(call(state, "prepare_night_plan_resume", R"({"planId":"../x"})").error(),
            "밤 coordinator 식별자가 안전하지 않습니다.");

  const auto brief = json::read_text<model::MorningBrief>(call(state, "load_morning_brief", "{}").value());
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->plan_id, kPlan);
  EXPECT_EQ(brief->items.size(), 3u);
  EXPECT_EQ(brief->review_count, 0u);
  EXPECT_EQ(call(state, "mark_morning_item_reviewed",
                 R"({"planId":")" + kPlan + R"(","draftId":"a","evidenceFingerprint":")" + std::string(64, 'a') + "\"}")
                .error(),
            "검토하는 동안 공급자 근거가 바뀌었습니다. 새 근거를 다시 확인해 주세요.");
  EXPECT_TRUE(call(state, "reopen_morning_item", R"({"planId":")" + kPlan + R"(","draftId":"a"})"));
}

// The resume command consumes its challenge and hands the night to a coordinator of its own (this
// test executable in its worker mode); the same challenge never resumes the night twice.
TEST(NightPlanCommandsTest, AResumeThroughTheCommandStartsOneCoordinator) {
  keldane::testing::TempDir dir;
  test_support::use_data_home(dir.path());
  test_support::FixtureHome home;
  test_support::ScopedEnv home_env("HOME", home.path().c_str());
  const std::string plan_id = "kdl-portfolio-0123456789abcdef0124";
  const platform::WallTime approved = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h);
  // One item, on a pool without a usage reading, whose route this machine does not have: the
  // coordinator blocks it at once and ends the night.
  auto night = test_support::sample_plan(plan_id, approved);
  night.lanes.resize(1);
  night.lanes[0].capacity_pool = model::CapacityPool::api_credits;
  night.lanes[0].items.resize(1);
  ASSERT_TRUE(night_coordinator::ledger::claim(night));
  AppState state(fail("no store"));

  const auto challenge = json::read_text<model::NightPlanResumeChallenge>(
      call(state, "prepare_night_plan_resume", R"({"planId":")" + plan_id + R"("})").value());
  ASSERT_TRUE(challenge);
  const std::string args = R"({"challengeId":")" + challenge->id + R"(","planId":")" + plan_id +
                           R"(","confirmationPhrase":")" + challenge->confirmation_phrase + R"("})";
  const auto resumed = call(state, "resume_approved_night_plan", args);
  ASSERT_TRUE(resumed) << resumed.error();
  const auto result = json::read_text<model::PortfolioDispatchResult>(*resumed);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->approval_id, challenge->id);

  const auto taken = night_coordinator::ledger::load(plan_id);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(taken->worker_pid.has_value()) << "the coordinator records itself before it answers";
  EXPECT_FALSE(call(state, "resume_approved_night_plan", args)) << "a challenge resumes a night once";

  // The coordinator ends the night on its own and lets go of the plan.
  bool released = false;
  for (int i = 0; i < 300 && !released; ++i) {
    const auto plan = night_coordinator::ledger::load(plan_id);
    released = plan && night_coordinator::open_items(*plan).empty() &&
               night_coordinator::ledger::lease_available(plan_id).value_or(false);
    if (!released) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace keldane::app
