// The chat's control tools read the same sources as the window: without the chat's own sessions.
#include "app/own_chat_sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/fixture_home.hpp"
#include "support/own_chats.hpp"
#include "support/scoped_env.hpp"
#include "support/six_stores.hpp"

namespace keldane::app {
namespace {

using std::chrono::minutes;
using test_support::FixtureHome;

void write_claude_transcript(const FixtureHome& home, const test_support::Clock& at, const std::string& id,
                             const std::string& text) {
  home.write(".claude/projects/-work-app/" + id + ".jsonl",
             R"({"type":"user","cwd":"/work/app","sessionId":")" + id + R"(","timestamp":")" + at.text(minutes(5)) +
                 R"(","message":{"role":"user","content":")" + text + R"("}})" "\n");
}

TEST(OwnChatSessionsTest, TheChatToolsOverviewLeavesOutTheChatsOwnSessions) {
  FixtureHome home;
  test_support::ScopedEnv home_env("HOME", home.path().c_str());
  test_support::ScopedEnv data_env("XDG_DATA_HOME", (home / ".local/share").c_str());
  const test_support::Clock at{std::chrono::system_clock::now()};
  write_claude_transcript(home, at, "own-session", "What should run tonight?");
  write_claude_transcript(home, at, "user-session", "Fix the parser");
  test_support::write_own_chats(home, {{model::ChatProvider::claude_subscription, "own-session"},
                                       {model::ChatProvider::codex_subscription, "own-thread"}});
  const auto store = chat::ChatStore::open(home / ".local/share/keldane/operator-chat.sqlite3");
  ASSERT_TRUE(store) << store.error();

  EXPECT_EQ(own_chat_sessions(store), (std::set<std::string, std::less<>>{"claude:own-session", "codex:own-thread"}));
  EXPECT_TRUE(own_chat_sessions(Result<chat::ChatStore>(fail("no store"))).empty());

  const model::WorkspaceOverview overview = chat_tool_sources(store).overview();
  std::vector<std::string> ids;
  for (const auto& session : overview.snapshot.sessions) ids.push_back(session.id);
  EXPECT_EQ(ids, std::vector<std::string>{"claude:user-session"});
  ASSERT_EQ(overview.context_index.projects.size(), 1u);
  ASSERT_EQ(overview.context_index.projects[0].excerpts.size(), 1u);
  EXPECT_EQ(overview.context_index.projects[0].excerpts[0].text, "Fix the parser");
}

}  // namespace
}  // namespace keldane::app
