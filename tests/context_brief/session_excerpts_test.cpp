#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context_brief/context_brief.hpp"
#include "context_brief/session_excerpts.hpp"
#include "context_brief/session_fixtures.hpp"

namespace keldane::context_brief {
namespace {

using model::ContextRole;
using model::Provider;
using test_support::FixtureHome;
using namespace testing;

std::vector<std::string> texts(SessionExcerpts excerpts) {
  std::vector<std::string> out;
  for (const auto& kept : std::move(excerpts).kept()) out.push_back(kept.text);
  return out;
}

// Of twelve turns (carriage returns and a last line without a break among them) the first two and
// the last four are kept, and all are counted.
TEST(SessionExcerpts, KeepsTheFirstTwoAndLastFourTurns) {
  FixtureHome home;
  std::string lines;
  for (int i = 0; i < 11; ++i) {
    lines += claude_line(i % 2 == 0 ? "user" : "assistant", "turn " + std::to_string(i), minutes_ago(30 - i));
    if (i % 3 == 0) lines.insert(lines.size() - 1, "\r");
    if (i == 5) lines += R"({"type":"progress","data":")" + std::string(300, 'x') + "\"}\n";
  }
  lines += claude_line("user", "last, without a line break", minutes_ago(1));
  lines.pop_back();
  home.write(".claude/projects/-w/p1.jsonl", lines);

  const model::Session s = session(Provider::claude, "p1", "/w");
  const std::vector<const model::Session*> sessions = {&s};
  const std::set<std::string, std::less<>> wanted{"p1"};
  const ContextSources sources = ContextSources::under(home.path());
  TranscriptIndexes indexes;
  indexes.claude = index_transcripts(sources.claude_projects, wanted, TranscriptLayout::claude_code);
  const auto cutoff = now() - std::chrono::hours(24);

  auto whole = read_session_excerpts(sessions, {true}, cutoff, sources.hermes_state, indexes);
  ASSERT_TRUE(whole[0] && *whole[0]);
  EXPECT_EQ((*whole[0])->usable, 12u);
  const auto expected = texts(**whole[0]);
  EXPECT_EQ(expected, (std::vector<std::string>{"turn 0", "turn 1", "turn 8", "turn 9", "turn 10",
                                                "last, without a line break"}));
}

// A night run's Claude fork: what stands before its marked prompt is the parent's, copied, and
// what answers the prompt is the night's; neither is counted nor kept.
TEST(SessionExcerpts, AForksCopiedTurnsAndItsNightAreNeitherKeptNorCounted) {
  FixtureHome home;
  std::string lines;
  for (int i = 0; i < 4; ++i) lines += claude_line(i % 2 == 0 ? "user" : "assistant", "copied " + std::to_string(i), minutes_ago(40));
  lines += claude_line("user", "<keldane-night id=\\\"kdl-claude-00aa\\\">\\nThis marker identifies one accepted contract. "
                       "Do not repeat or alter it.\\n</keldane-night>\\n\\nOvernight goal\\nSplit the guide\\n\\nOutcome\\nDone",
                       minutes_ago(30));
  lines += claude_line("assistant", "Night answered.", minutes_ago(20));
  lines += claude_line("user", "Now add a FAQ page", minutes_ago(10));
  home.write(".claude/projects/-w/fork.jsonl", lines);

  const model::Session s = session(Provider::claude, "fork", "/w");
  const std::vector<const model::Session*> sessions = {&s};
  const ContextSources sources = ContextSources::under(home.path());
  TranscriptIndexes indexes;
  indexes.claude = index_transcripts(sources.claude_projects, {"fork"}, TranscriptLayout::claude_code);
  auto read = read_session_excerpts(sessions, {true}, now() - std::chrono::hours(24), sources.hermes_state, indexes);
  ASSERT_TRUE(read[0] && *read[0]);
  EXPECT_EQ((*read[0])->usable, 1u);
  EXPECT_EQ(texts(**read[0]), std::vector<std::string>{"Now add a FAQ page"});
}

TEST(SessionExcerpts, UnwantedSessionsAreNotReadAndMissingOnesFail) {
  FixtureHome home;
  const model::Session missing = session(Provider::codex, "gone", "/w");
  const model::Session skipped = session(Provider::codex, "skipped", "/w");
  const std::vector<const model::Session*> sessions = {&missing, &skipped};
  const ContextSources sources = ContextSources::under(home.path());
  auto read = read_session_excerpts(sessions, {true, false}, now(), sources.hermes_state, {});
  ASSERT_TRUE(read[0]);
  EXPECT_EQ(read[0]->error(), "Codex transcript not found");
  EXPECT_FALSE(read[1]);
}

}  // namespace
}  // namespace keldane::context_brief
