// A command's arguments are one object with distinct keys, for every command of the table, read
// through keldane-invoke as the window's calls are.
#include <gtest/gtest.h>

#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace keldane {
namespace {

TEST(CommandArgsTest, ArgumentsThatAreNotOneObjectWithDistinctKeysAreRefused) {
  testing::TempDir home;
  const std::string send_request = R"({"provider":"codex_subscription","content":"hi","language":"en"})";
  const struct {
    std::string command;
    std::string args;
    std::string error;
  } cases[] = {
      // A command without arguments still takes only an object.
      {"load_operator_chat_sessions", "[]",
       "invalid args for command `load_operator_chat_sessions`: invalid type: sequence, expected a map"},
      {"load_operator_chat_sessions", "null",
       "invalid args for command `load_operator_chat_sessions`: invalid type: null, expected a map"},
      {"load_operator_chat_sessions", "5",
       "invalid args for command `load_operator_chat_sessions`: invalid type: integer `5`, expected a map"},
      {"load_chat_providers", R"("x")",
       "invalid args for command `load_chat_providers`: invalid type: string \"x\", expected a map"},
      {"load_night_plan_history", "true",
       "invalid args for command `load_night_plan_history`: invalid type: boolean `true`, expected a map"},
      {"prepare_portfolio_approval", "[]",
       "invalid args for command `prepare_portfolio_approval`: invalid type: sequence, expected a map"},
      {"load_operator_chat_session", R"(["sessionId","a"])",
       "invalid args for command `load_operator_chat_session`: invalid type: sequence, expected a map"},
      // A repeated key is refused whether the command reads it or not, as a record's is.
      {"load_operator_chat_session", R"({"sessionId":"a","sessionId":"b"})",
       "invalid args `sessionId` for command `load_operator_chat_session`: duplicate field `sessionId`"},
      {"load_operator_chat_session", R"({"sessionId":"a","\u0073essionId":"b"})",
       "invalid args `sessionId` for command `load_operator_chat_session`: duplicate field `sessionId`"},
      {"load_operator_chat_sessions", R"({"x":1,"y":2,"x":3})",
       "invalid args `x` for command `load_operator_chat_sessions`: duplicate field `x`"},
      {"update_operator_chat_configuration", R"({"sessionId":"a","model":null,"model":"gpt-5"})",
       "invalid args `model` for command `update_operator_chat_configuration`: duplicate field `model`"},
      {"send_chat_message",
       R"({"request":)" + send_request + R"(,"onEvent":"__CHANNEL__:1","request":)" + send_request + "}",
       "invalid args `request` for command `send_chat_message`: duplicate field `request`"},
      {"load_operator_chat_sessions", "{\"k\\n\\u0000\":1,\"k\\n\\u0000\":1}",
       "invalid args `k\\n\\u{0}` for command `load_operator_chat_sessions`: duplicate field `k\\n\\u{0}`"},
      // Inside a record, as before.
      {"send_chat_message",
       R"({"request":{"provider":"codex_subscription","content":"a","content":"b","language":"en"},"onEvent":"__CHANNEL__:1"})",
       "invalid args `request` for command `send_chat_message`: duplicate field `content`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.substr(0, 80));
    const auto result = testing::invoke_command(home.path(), c.command, c.args);
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.err, c.error + "\n");
    EXPECT_EQ(result.out, "");
  }

  // What the window sends for no arguments, no text at all, and keys a command does not read.
  for (const std::string args : {"{}", " { } ", R"({"store":1,"approvals":2})"}) {
    const auto listed = testing::invoke_command(home.path(), "load_operator_chat_sessions", args);
    EXPECT_EQ(listed.status.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "[]\n");
  }
}

}  // namespace
}  // namespace keldane
