// The chat against the real Codex app-server and Claude Code, answering from the loopback model.
// These fail, never skip, when the peers are not installed.
#include <gtest/gtest.h>

#include "chat/app_server.hpp"
#include "chat/chat_fixture.hpp"
#include "chat/claude_turn.hpp"
#include "chat/codex_turn.hpp"
#include "chat/models.hpp"
#include "chat/operator_prompts.hpp"
#include "chat/provider_auth.hpp"
#include "support/peers.hpp"
#include "support/real_tool_bounds.hpp"

namespace keldane::chat {
namespace {

using testing::ChatHome;
using testing::EventLog;
using testing::ScopedEnvironment;
namespace event = model::chat_event;

class RealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.has_store());
    ASSERT_NE(model_.port(), 0);
    ASSERT_TRUE(std::filesystem::exists(test_support::peer_codex()));
    ASSERT_TRUE(std::filesystem::exists(test_support::peer_claude()));
    context_ = home_.context();
    context_.program_dirs = {(test_support::peers_dir() / "node_modules/.bin").string()};
    // The tools' own pace on a loaded machine, through the limits the context already carries.
    context_.response_limit = test_support::kRealToolAnswerWait;
    context_.status_limit = test_support::kRealToolAnswerWait;
    context_.turn_limit = 2 * test_support::kRealToolAnswerWait;
  }

  std::vector<std::pair<std::string, std::string>> codex_env() const {
    test_support::write_codex_config(home_.path() / "codex", model_);
    return test_support::codex_env(home_.path() / "home", home_.path() / "codex");
  }

  // The bodies of the model requests whose text holds `needle`. A line that is not an object with
  // a body is left out: operator[] on a const value with a missing key is undefined, not an error.
  std::vector<nlohmann::json> requests_holding(std::string_view needle) const {
    std::vector<nlohmann::json> found;
    for (const auto& request : model_.requests()) {
      if (!request.is_object() || !request.contains("body")) continue;
      const auto& body = request.at("body");
      if (body.dump().find(needle) != std::string::npos) found.push_back(body);
    }
    return found;
  }

  Result<model::OperatorChatSession> new_conversation(model::ChatProvider provider) {
    model::ChatTurnRequest request;
    request.provider = provider;
    request.content = "first";
    request.language = "en";
    return home_.store().create_session(request);
  }

  ChatHome home_;
  test_support::LoopbackModel model_{home_.path() / "model-requests.jsonl"};
  ChatContext context_;
};

TEST_F(RealToolsTest, CodexHandshakeModelListAndSignedOutAccount) {
  ScopedEnvironment environment(codex_env());
  const auto models = model_options(model::ChatProvider::codex_subscription, context_);
  ASSERT_TRUE(models.has_value()) << models.error();
  ASSERT_FALSE(models->empty());
  for (const auto& option : *models) {
    EXPECT_FALSE(option.id.empty());
    EXPECT_FALSE(option.display_name.empty());
  }
  EXPECT_TRUE(std::any_of(models->begin(), models->end(), [](const auto& o) { return !o.supported_efforts.empty(); }));

  // A non-OpenAI provider has no account: the signed-out path.
  const auto account = read_codex_account(context_);
  ASSERT_TRUE(account.has_value()) << account.error();
  EXPECT_FALSE(account->signed_in_with_chatgpt);
  EXPECT_EQ(account->auth_method, std::nullopt);
  const auto connection = provider_auth::codex_connection(context_);
  EXPECT_TRUE(connection.installed);
  EXPECT_FALSE(connection.authenticated);
  EXPECT_EQ(connection.message, "Sign in with ChatGPT to use your Codex subscription.");
  EXPECT_TRUE(testing::no_children_left());
}

// The gate is not asked: a ChatGPT sign-in cannot be had offline.
TEST_F(RealToolsTest, ACodexTurnWithAToolCallAndThenAResumedOne) {
  ScopedEnvironment environment(codex_env());
  const auto conversation = new_conversation(model::ChatProvider::codex_subscription);
  ASSERT_TRUE(conversation.has_value()) << conversation.error();
  model::ChatTurnRequest request;
  request.provider = model::ChatProvider::codex_subscription;
  request.content = R"(Which sessions touch the parser? KELDANE_TOOL_CALL search_sessions {"query":"parser"})";
  request.language = "en";

  EventLog log;
  const auto session = run_persisted_codex(home_.store(), *conversation, request, log.sink(), context_);
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->last_message, "Loopback answer for the test.");
  ASSERT_TRUE(session->native_session_id);
  const auto tags = log.tags();
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.front(), "turn_started");
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "tool_started"), 1);
  EXPECT_EQ(tags.back(), "turn_completed");
  const auto traces = log.all<event::ToolCompleted>();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].trace.tool, "search_sessions");
  EXPECT_TRUE(traces[0].trace.success);
  EXPECT_EQ(traces[0].trace.summary, "‘parser’ 세션 1개");

  // The model got the persona, the framed message and the tool's output.
  EXPECT_FALSE(requests_holding("You are Tamsel, the calm operator inside Keldane.").empty());
  EXPECT_FALSE(requests_holding("User: Which sessions touch the parser?").empty());
  EXPECT_FALSE(requests_holding("Fix the parser").empty());

  auto next = request;
  next.content = "Thanks.";
  auto resumed = *session;
  const auto again = run_persisted_codex(home_.store(), resumed, next, log.sink(), context_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->native_session_id, session->native_session_id);
  const auto stored = home_.store().load_conversation(session->id);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->messages.size(), 2u);
  EXPECT_TRUE(testing::no_children_left());
}

// With a model from `model/list`, Codex offers the chat's tools only inside an additional_tools
// item, behind its `exec` code-mode tool; the model's code calls them from there.
TEST_F(RealToolsTest, ACatalogueModelReachesTheToolsThroughCodeMode) {
  ScopedEnvironment environment(codex_env());
  const auto models = model_options(model::ChatProvider::codex_subscription, context_);
  ASSERT_TRUE(models.has_value()) << models.error();
  ASSERT_FALSE(models->empty());

  const auto conversation = new_conversation(model::ChatProvider::codex_subscription);
  ASSERT_TRUE(conversation.has_value()) << conversation.error();
  model::ChatTurnRequest request;
  request.provider = model::ChatProvider::codex_subscription;
  request.content = "What is going on right now? KELDANE_TOOL_CALL inspect_workspace {}";
  request.language = "en";
  request.model = models->front().id;

  EventLog log;
  const auto session = run_persisted_codex(home_.store(), *conversation, request, log.sink(), context_);
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->last_message, "Loopback answer for the test.");
  const auto traces = log.all<event::ToolCompleted>();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].trace.tool, "inspect_workspace");
  EXPECT_TRUE(traces[0].trace.success);
  const auto conversation_read = home_.store().load_conversation(session->id);
  ASSERT_TRUE(conversation_read.has_value()) << conversation_read.error();
  ASSERT_EQ(conversation_read->messages.size(), 1u);
  const auto& answer = conversation_read->messages[0];
  EXPECT_EQ(answer.role, "assistant");
  ASSERT_EQ(answer.tools.size(), 1u);
  EXPECT_EQ(answer.tools[0].tool, "inspect_workspace");
  EXPECT_EQ(answer.tools[0].summary, traces[0].trace.summary);
  EXPECT_TRUE(answer.tools[0].success);

  // The first request offered the tools only behind `exec`; the model called them from code,
  // and the next request carried the tool's output back as exec's output.
  const auto asked = requests_holding("session_control__inspect_workspace");
  ASSERT_GE(asked.size(), 2u);
  const auto& first = asked.front();
  ASSERT_TRUE(first.is_object()) << first.dump();
  ASSERT_TRUE(first.contains("model") && first.contains("input")) << first.dump();
  EXPECT_EQ(first.at("model"), request.model);
  // Codex may send no "tools" member at all here; reading a missing key of a const value with
  // operator[] read past the map and crashed in some builds.
  EXPECT_TRUE(!first.contains("tools") || first.at("tools").dump().find("session_control") == std::string::npos)
      << first.at("tools").dump();
  const auto& input = first.at("input");
  ASSERT_TRUE(input.is_array());
  EXPECT_TRUE(std::any_of(input.begin(), input.end(),
                          [](const nlohmann::json& item) { return item.value("type", "") == "additional_tools"; }));
  ASSERT_TRUE(asked.back().is_object() && asked.back().contains("input")) << asked.back().dump();
  const auto& last = asked.back().at("input");
  ASSERT_TRUE(last.is_array() && !last.empty());
  EXPECT_EQ(last.back().value("type", ""), "custom_tool_call_output");
  EXPECT_NE(last.back().dump().find("2026-05-01T08:30:00+00:00"), std::string::npos) << last.back().dump();
  EXPECT_TRUE(testing::no_children_left());
}

TEST_F(RealToolsTest, AClaudeTurnSendsThePromptWithNoToolsAndResumes) {
  ScopedEnvironment environment(test_support::claude_env(home_.path() / "home", model_));
  const auto conversation = new_conversation(model::ChatProvider::claude_subscription);
  ASSERT_TRUE(conversation.has_value()) << conversation.error();
  model::ChatTurnRequest request;
  request.provider = model::ChatProvider::claude_subscription;
  request.content = "What happened today?";
  request.language = "en";

  EventLog log;
  const auto session = run_persisted_claude(home_.store(), *conversation, request, log.sink(), context_);
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->last_message, "Loopback answer for the test.");
  ASSERT_TRUE(session->native_session_id);
  EXPECT_GT(log.all<event::AssistantDelta>().size(), 1u);

  const auto asked = requests_holding("Evidence just inspected by Keldane (JSON):");
  ASSERT_FALSE(asked.empty());
  const auto& body = asked.back();
  ASSERT_TRUE(body.is_object() && body.contains("messages")) << body.dump();
  EXPECT_TRUE(!body.contains("tools") || body.at("tools").empty()) << body.dump();
  const auto prompt = body.at("messages").dump();
  EXPECT_NE(prompt.find("You are Tamsel, the calm operator inside Keldane."), std::string::npos);
  EXPECT_NE(prompt.find("This is an ordinary conversation with no time budget.\\n\\nUser: What happened today?"),
            std::string::npos);
  // The evidence is the compact overview of the fixed tools.
  EXPECT_NE(prompt.find("2026-05-01T08:30:00+00:00"), std::string::npos);

  auto next = request;
  next.content = "And tonight?";
  next.model = "sonnet";
  next.effort = "low";
  const auto again = run_persisted_claude(home_.store(), *session, next, log.sink(), context_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->native_session_id, session->native_session_id);
  EXPECT_TRUE(testing::no_children_left());
}

}  // namespace
}  // namespace keldane::chat
