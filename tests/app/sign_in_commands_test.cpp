// The sign-in commands through the window's table: a poll that waits on the tool holds neither the
// receiving thread nor the sign-in lock.
#include <gtest/gtest.h>

#include <future>

#include "app/command_table.hpp"
#include "chat/chat_fixture.hpp"

namespace keldane::app {
namespace {

using namespace std::chrono_literals;
using chat::testing::ChatHome;

std::future<Result<std::string>> call(CommandTable& table, std::string name, std::string args) {
  auto answered = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answered->get_future();
  platform::Invocation invocation;
  invocation.name = std::move(name);
  invocation.args_json = std::move(args);
  invocation.reply = [answered](Result<std::string> result) { answered->set_value(std::move(result)); };
  table.invoke(std::move(invocation));
  return future;
}

TEST(SignInCommandsTest, APollWaitingOnTheToolBlocksNeitherTheWindowNorACancel) {
  ChatHome home;
  home.install_claude();
  home.claude_scenario(R"({"status_sleep":3,"login":{"sleep":600}})");
  chat::testing::ScopedEnvironment environment({{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}});
  AppState state(home.store());
  CommandTable table(state);
  const std::string claude = R"({"provider":"claude_subscription"})";

  auto started = call(table, "start_provider_login", claude);
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(started.get().has_value());

  // The call came back while the tool still sleeps on its answer (three seconds), and the
  // cancel was answered before it too: neither waited for the tool.
  auto polled = call(table, "poll_provider_login", claude);
  EXPECT_NE(polled.wait_for(0s), std::future_status::ready);
  auto cancelled = call(table, "cancel_provider_login", claude);
  ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), "null");
  EXPECT_NE(polled.wait_for(0s), std::future_status::ready);

  ASSERT_EQ(polled.wait_for(30s), std::future_status::ready);
  const auto result = json::SortedValue::parse(polled.get().value());
  EXPECT_EQ(result["state"], "error");
  EXPECT_EQ(result["message"], "Sign in with your Claude account to use your Claude subscription.");
  EXPECT_TRUE(chat::testing::no_children_left());
}

}  // namespace
}  // namespace keldane::app
