// The whole-night dispatch and the resume commands refuse before anything starts when their
// challenge is not there.
#include <gtest/gtest.h>

#include <future>

#include "app/command_table.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keldane::app {
namespace {

using namespace std::chrono_literals;

Result<std::string> call(AppState& state, std::string name, std::string args) {
  CommandTable table(state);
  std::promise<Result<std::string>> answered;
  platform::Invocation invocation;
  invocation.name = std::move(name);
  invocation.args_json = std::move(args);
  invocation.open_channel = [](std::string_view) -> std::optional<platform::ChannelSink> { return std::nullopt; };
  invocation.reply = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
  table.invoke(std::move(invocation));
  auto future = answered.get_future();
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  return future.get();
}

TEST(CoordinatorCommandsTest, AnUnknownChallengeStartsNothing) {
  keldane::testing::TempDir data;
  test_support::ScopedEnv home("XDG_DATA_HOME", data.path().c_str());
  AppState state(fail("no store"));
  EXPECT_EQ(call(state, "dispatch_approved_portfolio",
                 R"({"approvalId":"nope","idempotencyKey":"kdl-portfolio-00000000000000000000","confirmationPhrase":"x"})")
                .error(),
            "승인 요청을 찾지 못했습니다. 다시 검토해 주세요.");
  EXPECT_EQ(call(state, "resume_approved_night_plan",
                 R"({"challengeId":"nope","planId":"kdl-portfolio-00000000000000000000","confirmationPhrase":"x"})")
                .error(),
            "승인된 밤 coordinator 계획을 찾지 못했습니다.");
}

}  // namespace
}  // namespace keldane::app
