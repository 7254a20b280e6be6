#include <gtest/gtest.h>

#include "context_brief/context_brief.hpp"
#include "context_brief/session_fixtures.hpp"

namespace keldane::context_brief {
namespace {

using model::ContextRole;
using model::Provider;
using model::Session;
using test_support::FixtureHome;
using namespace testing;

std::vector<std::string> texts(const model::ProjectContextBrief& brief) {
  std::vector<std::string> out;
  for (const auto& excerpt : brief.excerpts) out.push_back(excerpt.text);
  return out;
}

// OpenClaw transcripts are the simplest to write: one message per line.
void write_openclaw(const FixtureHome& home, std::string_view id, const std::vector<std::string>& messages,
                    int first_minute_ago) {
  std::string lines;
  int minute = first_minute_ago;
  for (const auto& text : messages) lines += openclaw_message("user", text, minutes_ago(minute--));
  home.write(".openclaw/agents/main/sessions/" + std::string(id) + ".jsonl", lines);
}

TEST(ContextIndex, WithoutHomeFolderTheIndexIsEmptyWithOneWarning) {
  const auto index = build_context_index({session(Provider::codex, "t", "/w")}, now(), std::nullopt);
  EXPECT_EQ(index.generated_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(index.window_hours, 24u);
  EXPECT_TRUE(index.projects.empty());
  EXPECT_EQ(index.warnings, std::vector<std::string>{"홈 폴더를 찾지 못해 오늘의 대화 문맥을 읽지 못했습니다."});
  EXPECT_TRUE(index.ephemeral);
  EXPECT_EQ(index.methodology,
            "오늘의 사용자·응답 텍스트만 메모리에서 제한적으로 읽으며 별도 데이터베이스에 저장하지 않습니다.");
}

TEST(ContextIndex, SessionsKeepFirstTwoAndLastFourAndProjectsTwelve) {
  FixtureHome home;
  // Seven usable turns and one of white space only.
  write_openclaw(home, "seven", {"1", "2", "3", "   ", "4", "5", "6", "7"}, 100);
  // Two more sessions of another folder: 6 + 6 + 1 = 13 excerpts.
  write_openclaw(home, "a", {"a1", "a2", "a3", "a4", "a5", "a6"}, 90);
  write_openclaw(home, "b", {"b1", "b2", "b3", "b4", "b5", "b6"}, 80);
  write_openclaw(home, "c", {"c1"}, 70);
  const std::vector<Session> sessions = {
      session(Provider::openclaw, "seven", "/work/seven"),
      session(Provider::openclaw, "a", "/work/many"),
      session(Provider::openclaw, "b", "/work/many"),
      session(Provider::openclaw, "c", "/work/many"),
  };
  const auto index = build_context_index(sessions, now(), home.path());
  EXPECT_TRUE(index.warnings.empty());
  ASSERT_EQ(index.projects.size(), 2u);

  const auto& many = index.projects[0];
  EXPECT_EQ(many.project, "many");
  EXPECT_EQ(many.workspace, "/work/many");
  EXPECT_EQ(many.excerpt_count, 13u);
  EXPECT_TRUE(many.truncated);
  EXPECT_EQ(texts(many), (std::vector<std::string>{"a1", "a2", "a3", "a5", "a6", "b1", "b2", "b3", "b4", "b5",
                                                   "b6", "c1"}));
  EXPECT_EQ(many.session_ids, (std::vector<std::string>{"openclaw:a", "openclaw:b", "openclaw:c"}));

  const auto& seven = index.projects[1];
  EXPECT_EQ(seven.excerpt_count, 7u);
  EXPECT_TRUE(seven.truncated);
  EXPECT_EQ(texts(seven), (std::vector<std::string>{"1", "2", "4", "5", "6", "7"}));
  EXPECT_EQ(seven.excerpts[0].session_id, "openclaw:seven");
  EXPECT_EQ(seven.excerpts[0].provider, Provider::openclaw);
  EXPECT_EQ(seven.excerpts[0].role, ContextRole::user);
  EXPECT_EQ(seven.excerpts[0].timestamp, minutes_ago(100));
}

TEST(ContextIndex, ExactlyTwelveExcerptsAllStay) {
  FixtureHome home;
  write_openclaw(home, "a", {"a1", "a2", "a3", "a4", "a5", "a6"}, 90);
  write_openclaw(home, "b", {"b1", "b2", "b3", "b4", "b5", "b6"}, 80);
  const auto index = build_context_index(
      {session(Provider::openclaw, "a", "/w"), session(Provider::openclaw, "b", "/w")}, now(), home.path());
  ASSERT_EQ(index.projects.size(), 1u);
  EXPECT_EQ(index.projects[0].excerpts.size(), 12u);
  EXPECT_FALSE(index.projects[0].truncated);
}

TEST(ContextIndex, OnlyRecentInteractiveUnarchivedSessionsAreRead) {
  FixtureHome home;
  Session archived = session(Provider::claude, "archived", "/w");
  archived.archived = true;
  Session subagent = session(Provider::claude, "sub", "/w");
  subagent.native_kind = model::NativeKind::subagent;
  Session background = session(Provider::claude, "bg", "/w");
  background.native_kind = model::NativeKind::background;
  const Session stale = session(Provider::claude, "stale", "/w", minutes_ago(25 * 60));
  const Session unparsed = session(Provider::claude, "unparsed", "/w", "yesterday");
  const Session undated = session(Provider::claude, "undated", "/w", std::nullopt);
  const Session placeless = session(Provider::claude, "placeless", std::nullopt);
  const Session blank = session(Provider::claude, "blank", " \t");
  // None has a transcript: any of them read would add a warning.
  const auto index = build_context_index({archived, subagent, background, stale, unparsed, undated, placeless, blank},
                                         now(), home.path());
  EXPECT_TRUE(index.projects.empty());
  EXPECT_TRUE(index.warnings.empty());

  // The window is measured as instants: 23 hours ago in another offset is still inside.
  const Session offset = session(Provider::claude, "offset", "/w",
                                 platform::format_rfc3339(now() - std::chrono::hours(23), std::chrono::minutes(-300)));
  EXPECT_EQ(build_context_index({offset}, now(), home.path()).warnings,
            std::vector<std::string>{"claude 최근 세션 1개에서 안전한 대화 발췌를 찾지 못했습니다."});
}

TEST(ContextIndex, UnreadableSessionsBecomeWarningsInTagOrder) {
  FixtureHome home;
  home.write(".claude/projects/-w/empty.jsonl", R"({"type":"summary"})" "\n");
  const std::vector<Session> sessions = {
      session(Provider::grok, "g", "/w"),     session(Provider::cursor, "c1", "/w"),
      session(Provider::codex, "x", "/w"),    session(Provider::cursor, "c2", "/other"),
      session(Provider::claude, "cl", "/w"),  session(Provider::codex, "y", "/w"),
      session(Provider::claude, "empty", "/w"),  // read, but nothing usable: no warning
  };
  const auto index = build_context_index(sessions, now(), home.path());
  EXPECT_TRUE(index.projects.empty());
  EXPECT_EQ(index.warnings, (std::vector<std::string>{
                                "claude 최근 세션 1개에서 안전한 대화 발췌를 찾지 못했습니다.",
                                "codex 최근 세션 2개에서 안전한 대화 발췌를 찾지 못했습니다.",
                                "Cursor 최근 세션 2개의 대화 본문은 안정적인 읽기 형식이 확인될 때까지 제외했습니다.",
                                "grok 최근 세션 1개에서 안전한 대화 발췌를 찾지 못했습니다.",
                            }));
}

TEST(ContextIndex, ProjectNamesKeysAndOrdering) {
  FixtureHome home;
  write_openclaw(home, "r1", {"one"}, 30);
  write_openclaw(home, "r2", {"two"}, 20);
  write_openclaw(home, "repo-only", {"three"}, 10);
  write_openclaw(home, "root", {"four"}, 5);
  Session first = session(Provider::openclaw, "r1", "/b/app");
  first.repository = "shared";
  Session second = session(Provider::openclaw, "r2", "/a/app");
  second.repository = "shared";
  Session repo_only = session(Provider::openclaw, "repo-only", std::nullopt);
  repo_only.repository = "named";
  Session root = session(Provider::openclaw, "root", "/");
  const auto index = build_context_index({first, second, repo_only, root}, now(), home.path());
  ASSERT_EQ(index.projects.size(), 4u);
  // Equal names keep their key order: "/a/app" before "/b/app".
  EXPECT_EQ(index.projects[0].project, "named");
  EXPECT_EQ(index.projects[0].workspace, std::nullopt);
  EXPECT_EQ(index.projects[1].project, "shared");
  EXPECT_EQ(index.projects[1].workspace, "/a/app");
  EXPECT_EQ(index.projects[2].project, "shared");
  EXPECT_EQ(index.projects[2].workspace, "/b/app");
  EXPECT_EQ(index.projects[3].project, "이름 없는 프로젝트");
}

TEST(ContextIndex, ExcerptsSortByTimestampTextThenSessionAndTextAndAreMasked) {
  FixtureHome home;
  std::string rollout = codex_message("user", "late", "2023-11-14T22:00:00Z");
  rollout += codex_message("assistant", "raw time sorts by bytes", "Tue 14 Nov");
  rollout += R"({"type":"response_item","payload":{"type":"message","role":"user",)"
             R"("content":[{"type":"input_text","text":"no time OPENAI_API_KEY=sk-abcdefghijklmnop"}]}})"
             "\n";
  rollout += codex_message("user", "early", "2023-11-14T21:00:00Z");
  home.write(".codex/sessions/2023/11/14/rollout-2023-11-14T21-00-00-t1.jsonl", rollout);
  home.write(".openclaw/agents/main/sessions/o1.jsonl",
             openclaw_message("assistant", "same minute", "2023-11-14T22:00:00Z"));

  const auto index = build_context_index(
      {session(Provider::openclaw, "o1", "/w"), session(Provider::codex, "t1", "/w")}, now(), home.path());
  ASSERT_EQ(index.projects.size(), 1u);
  const auto& brief = index.projects[0];
  EXPECT_EQ(texts(brief), (std::vector<std::string>{"no time [민감값 숨김]", "early", "late", "same minute",
                                                   "raw time sorts by bytes"}));
  EXPECT_EQ(brief.providers, (std::vector<Provider>{Provider::codex, Provider::openclaw}));
  EXPECT_EQ(brief.session_ids, (std::vector<std::string>{"codex:t1", "openclaw:o1"}));
}

}  // namespace
}  // namespace keldane::context_brief
