#pragma once

// Header-only: runs one command through the window's command table in this process, so tests of
// several commands can share one application state (the approval registry lives in memory).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.hpp"

namespace keldane::test_support {

inline Result<std::string> call(app::AppState& state, std::string name, std::string args) {
  app::CommandTable table(state);
  std::promise<Result<std::string>> answered;
  platform::Invocation invocation;
  invocation.name = std::move(name);
  invocation.args_json = std::move(args);
  invocation.open_channel = [](std::string_view) -> std::optional<platform::ChannelSink> { return std::nullopt; };
  invocation.reply = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
  table.invoke(std::move(invocation));
  auto future = answered.get_future();
  // Generous: a start may wait on its worker's reply line for up to 65 seconds.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  return future.get();
}

}  // namespace keldane::test_support
