// generate_overnight_plan registers the plan it answers: a new plan drops every earlier challenge,
// a refused build leaves them, and a poisoned approval lock discards the plan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <stdexcept>

#include "app/command_table.hpp"
#include "support/call_command.hpp"
#include "approval/plan_fixture.hpp"
#include "support/fixture_home.hpp"

namespace keldane::app {
namespace {

using namespace std::chrono_literals;

using test_support::call;

// The plan command reads the process's home: an empty fixture home, so the plan is quick and holds
// no runs. Each test runs in a process of its own.
class PlanRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("PATH", "/usr/bin:/bin", 1);
    state_.approvals.with([](approval::ApprovalRegistry& registry) -> Result<bool> {
      registry.replace_plan(approval::testing::three_lane_plan(), approval_now_for_test());
      return true;
    });
  }

  static platform::WallTime approval_now_for_test() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  std::string open_challenge() {
    const auto challenge = call(state_, "prepare_dispatch_approval",
                                R"({"draftId":"night:1:alpha:codex:native","idempotencyKey":"kdl-codex-aa11"})");
    EXPECT_TRUE(challenge.has_value()) << challenge.error();
    return "approval-1-1-aa11";
  }

  bool has_challenge(const std::string& id) {
    return state_.approvals.with([&](approval::ApprovalRegistry& r) -> Result<bool> { return r.has_challenge(id); })
        .value_or(false);
  }

  std::uint64_t generation() {
    return state_.approvals
        .with([](approval::ApprovalRegistry& r) -> Result<std::uint64_t> { return r.generation(); })
        .value_or(0);
  }

  test_support::FixtureHome home_;
  AppState state_{fail("no store")};
};

TEST_F(PlanRegistrationTest, ANewPlanReplacesTheRegisteredOneAndItsChallenges) {
  const std::string id = open_challenge();
  const auto plan = call(state_, "generate_overnight_plan", R"({"sleepHours":8})");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_TRUE(plan->starts_with(R"({"generated_at":")")) << plan->substr(0, 200);
  EXPECT_EQ(generation(), 2u);
  EXPECT_FALSE(has_challenge(id));
  // The empty home's plan has nothing to approve.
  EXPECT_EQ(call(state_, "prepare_portfolio_approval", "{}").error(), "한 번에 시작할 수 있는 야간 작업이 없습니다.");
}

TEST_F(PlanRegistrationTest, ARefusedBuildLeavesTheRegisteredPlanAndItsChallenges) {
  const std::string id = open_challenge();
  EXPECT_EQ(call(state_, "generate_overnight_plan", R"({"sleepHours":0.99})").error(),
            "수면 시간은 1시간에서 16시간 사이여야 합니다.");
  EXPECT_EQ(generation(), 1u);
  EXPECT_TRUE(has_challenge(id));
}

TEST_F(PlanRegistrationTest, APoisonedApprovalLockDiscardsTheBuiltPlan) {
  EXPECT_THROW(state_.approvals.with([](approval::ApprovalRegistry&) -> Result<bool> {
    throw std::runtime_error("failed while holding the lock");
  }),
               std::runtime_error);
  EXPECT_EQ(call(state_, "generate_overnight_plan", R"({"sleepHours":8})").error(), "승인 상태를 잠글 수 없습니다.");
}

}  // namespace
}  // namespace keldane::app
