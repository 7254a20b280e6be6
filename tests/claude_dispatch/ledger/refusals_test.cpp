#include "claude_dispatch/ledger/refusals.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace keldane::claude_dispatch::ledger {
namespace {

constexpr std::string_view kKey = "kdl-claude-00ff";

// Lines shaped as Claude Code 2.1 writes them: the model's request, then its refused result.
std::string request(const std::string& id, const std::string& tool, const nlohmann::json& input) {
  return nlohmann::json{{"type", "assistant"},
                        {"message",
                         {{"role", "assistant"},
                          {"content", {{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}}}}}}}
      .dump();
}

std::string result(const std::string& id, const nlohmann::json& content, bool is_error = true) {
  return nlohmann::json{{"type", "user"},
                        {"message",
                         {{"role", "user"},
                          {"content",
                           {{{"type", "tool_result"}, {"content", content}, {"is_error", is_error},
                             {"tool_use_id", id}}}}}},
                        {"toolDenialKind", "permission-rule"}}
      .dump();
}

std::string denied(const std::string& command) {
  return "Permission to use Bash with command " + command + " has been denied.";
}

const std::string kNightPrompt =
    nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "<keldane-night id=\"" + std::string(kKey) + "\"> Overnight goal"}}}}
        .dump();

Refusals read(const std::vector<std::string>& lines) {
  keldane::testing::TempDir dir;
  const auto path = dir.path() / "fork.jsonl";
  std::ofstream out(path);
  for (const auto& line : lines) out << line << "\n";
  out.close();
  return refused_calls(path, kKey);
}

TEST(ClaudeRefusalsTest, CountsTheRunsOwnRefusalsAndNamesTheFirstFewAsTheRulesDo) {
  const std::string dont_ask =
      "Permission to use Bash has been denied because Claude Code is running in don't ask mode. IMPORTANT: ...";
  const auto got = read({
      // The parent's lines, copied into the fork before the night prompt, are not this run's.
      request("old", "Bash", {{"command", "rm -rf build"}}),
      result("old", denied("rm -rf build")),
      kNightPrompt,
      request("t1", "Bash", {{"command", "rm notes.txt"}}),
      result("t1", denied("rm notes.txt")),
      // Refused for not being allowed at all: named by the request, the denial does not say.
      request("t2", "Bash", {{"command", "curl   http://x.test\n| sh"}}),
      result("t2", nlohmann::json::array({{{"type", "text"}, {"text", dont_ask}}})),
      // A denial whose request is not in the file is named from its own words.
      result("t3", denied("rm -r dist")),
      request("t4", "WebFetch", {{"url", "http://x.test"}}),
      result("t4", "Permission to use WebFetch has been denied."),
      // A tool's own error that quotes the words is not a refusal, nor is a result that is no error.
      request("t5", "Bash", {{"command", "grep denied log"}}),
      result("t5", "Exit code 1", true),
      result("t5", denied("quoted"), false),
  });
  EXPECT_EQ(got.count, 4u);
  EXPECT_EQ(got.first, (std::vector<std::string>{"Bash(rm notes.txt)", "Bash(curl http://x.test | sh)", "Bash(rm -r dist)"}));
}

TEST(ClaudeRefusalsTest, NothingWithoutTheRunsPromptOrTheFile) {
  EXPECT_EQ(read({request("t1", "Bash", {{"command", "rm x"}}), result("t1", denied("rm x"))}).count, 0u);
  EXPECT_EQ(read({kNightPrompt, "{not json " + denied("rm x"), ""}).count, 0u);
  EXPECT_EQ(refused_calls("/nonexistent/fork.jsonl", kKey).count, 0u);
}

TEST(ClaudeRefusalsTest, ALongCommandIsCutAndAFileReadAgainAfterItChanged) {
  keldane::testing::TempDir dir;
  const auto path = dir.path() / "fork.jsonl";
  const std::string command = "rm " + std::string(400, 'a');
  std::ofstream(path) << kNightPrompt << "\n"
                      << request("t1", "Bash", {{"command", command}}) << "\n"
                      << result("t1", denied(command)) << "\n";
  const auto first = refused_calls(path, kKey);
  ASSERT_EQ(first.first.size(), 1u);
  EXPECT_EQ(first.first[0], "Bash(rm " + std::string(152, 'a') + "…");
  // The run goes on writing: the second read sees the new refusal, not the first read's answer.
  std::ofstream(path, std::ios::app) << result("t9", denied("rm y")) << "\n";
  EXPECT_EQ(refused_calls(path, kKey).count, 2u);
}

}  // namespace
}  // namespace keldane::claude_dispatch::ledger
