#include "connectors/claude.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "platform/time_text.hpp"
#include "support/fixture_home.hpp"

namespace keldane::connectors::claude {
namespace {

using model::Capability;
using model::NativeKind;
using model::SessionSignal;
using model::SessionStatus;
using model::StatusConfidence;
using test_support::FixtureHome;
using test_support::fixture_now;

// A conversation line as Claude Code writes it: metadata keys around a message body.
std::string event_line(std::string_view session, std::string_view timestamp, std::string_view text = "hello",
                       std::string_view cwd = "/home/me/app", std::string_view branch = "main") {
  return R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":")" + std::string(cwd) +
         R"(","sessionId":")" + std::string(session) + R"(","version":"2.1.0","gitBranch":")" +
         std::string(branch) + R"(","type":"user","message":{"role":"user","content":")" + std::string(text) +
         R"("},"uuid":"u1","timestamp":")" + std::string(timestamp) + "\"}\n";
}

std::string title_line(std::string_view session, std::string_view title) {
  return R"({"type":"ai-title","sessionId":")" + std::string(session) + R"(","aiTitle":")" + std::string(title) +
         "\"}\n";
}

// Lines without any metadata key, to pad a transcript to a size.
std::string padding(std::size_t bytes) {
  std::string line = R"({"type":"assistant","message":{"content":")" + std::string(200, 'x') + "\"}}\n";
  std::string out;
  while (out.size() + line.size() <= bytes) out += line;
  out += std::string(bytes - out.size() - 1, ' ') + "\n";
  return out;
}

// A fake `claude`: the agent list for `agents --json --all`, a version for `--version`.
void write_fake_claude(const FixtureHome& home, std::string_view agents_json, int agents_exit = 0,
                       std::string_view version = "2.1.0 (Claude Code)") {
  home.write(".fake/agents.json", agents_json);
  home.write_script(".local/bin/claude",
                    "if [ \"$1 $2 $3\" = 'agents --json --all' ]; then cat \"$(dirname \"$0\")/../../.fake/agents.json\"; "
                    "exit " + std::to_string(agents_exit) + "; fi\n"
                    "if [ \"$1\" = --version ]; then echo '" + std::string(version) + "'; exit 0; fi\nexit 2\n");
}

class ClaudeSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { home.make_dir(".claude/projects"); }

  model::ConnectorOutput load_now() const { return load(home.context(fixture_now())); }

  std::filesystem::path transcript(std::string_view name, std::string_view content) const {
    return home.write(".claude/projects/-home-me-app/" + std::string(name), content);
  }

  static const model::Session* find(const model::ConnectorOutput& output, std::string_view id) {
    for (const auto& session : output.sessions) {
      if (session.id == id) return &session;
    }
    return nullptr;
  }

  FixtureHome home;
};

TEST_F(ClaudeSourceTest, ReadsATranscriptWithItsAgent) {
  write_fake_claude(home, R"([{"pid":4242,"cwd":"/other","kind":"interactive","startedAt":1797352700466,)"
                          R"("sessionId":"s1","name":"agent name","status":"waiting",)"
                          R"("waitingFor":"permission prompt","extra":{"nested":[1,2]}}])");
  transcript("s1.jsonl", event_line("s1", "2025-06-01T09:00:00.000Z") + title_line("s1", "  Fix login  ") +
                             event_line("s1", "2025-06-01T10:30:00.250Z"));
  auto output = load_now();

  EXPECT_TRUE(output.installed);
  EXPECT_EQ(output.message, std::nullopt);
  EXPECT_EQ(output.source_label, "2.1.0 (Claude Code)");
  ASSERT_EQ(output.sessions.size(), 1u);
  const auto& s = output.sessions[0];
  EXPECT_EQ(s.id, "claude:s1");
  EXPECT_EQ(s.provider, model::Provider::claude);
  EXPECT_EQ(s.native_id, "s1");
  EXPECT_EQ(s.native_kind, NativeKind::interactive);
  EXPECT_EQ(s.title, "Fix login");
  EXPECT_EQ(s.cwd, "/home/me/app");
  EXPECT_EQ(s.repository, "app");
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(s.created_at, "2025-06-01T09:00:00+00:00");
  EXPECT_EQ(s.updated_at, "2025-06-01T10:30:00.250+00:00");
  EXPECT_EQ(s.status, SessionStatus::needs_input);
  EXPECT_EQ(s.status_confidence, StatusConfidence::reported);
  EXPECT_EQ(s.signals, std::vector{SessionSignal::agent_waiting});
  EXPECT_EQ(s.capabilities, (std::vector{Capability::discover, Capability::read_metadata, Capability::resume,
                                         Capability::fork, Capability::observe_live}));
  EXPECT_EQ(s.source_version, "project-jsonl-v1");
  EXPECT_EQ(s.model, std::nullopt);
  EXPECT_EQ(s.tokens_used, std::nullopt);
  EXPECT_FALSE(s.archived);
  EXPECT_EQ(s.child_count, 0u);
}

TEST_F(ClaudeSourceTest, WithoutTheCommandLineEveryTranscriptIsIdleByInference) {
  transcript("s1.jsonl", event_line("s1", "2025-06-01T09:00:00Z"));
  auto output = load_now();
  EXPECT_TRUE(output.installed);
  EXPECT_EQ(output.message, "공식 활성 에이전트 상태를 불러오지 못했습니다.");
  EXPECT_EQ(output.source_label, "project-jsonl-v1");
  ASSERT_EQ(output.sessions.size(), 1u);
  EXPECT_EQ(output.sessions[0].status, SessionStatus::idle);
  EXPECT_EQ(output.sessions[0].status_confidence, StatusConfidence::inferred);
  EXPECT_EQ(output.sessions[0].native_kind, NativeKind::interactive);
  EXPECT_TRUE(output.sessions[0].signals.empty());
}

TEST_F(ClaudeSourceTest, AnUnusableAgentListIsReportedAndIgnoredAndAnOddEntryPassedOver) {
  transcript("s1.jsonl", event_line("s1", "2025-06-01T09:00:00Z"));
  // An agent is a handful of values; one holding many thousands is no agent, and is built no further.
  std::string huge_agent = R"([{"sessionId":"s1","status":"busy","x":[0)";
  for (int i = 1; i < 70'000; ++i) huge_agent += ",0";
  huge_agent += "]}]";
  struct Case {
    std::string_view agents;
    int exit_code;
  };
  // No list at all: a failed listing, or a text that is not one array.
  const Case cases[] = {
      {R"([{"sessionId":"s1","status":"busy"}])", 1},
      {R"({"sessionId":"s1"})", 0},
      {R"([] trailing)", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    write_fake_claude(home, c.agents, c.exit_code);
    auto output = load_now();
    EXPECT_EQ(output.message, "공식 활성 에이전트 상태를 불러오지 못했습니다.") << c.agents;
    ASSERT_EQ(output.sessions.size(), 1u) << c.agents;
    EXPECT_EQ(output.sessions[0].status, SessionStatus::idle) << c.agents;
  }
  // An entry that does not read is passed over, and the others still count.
  struct Odd {
    std::string_view agents;
    SessionStatus status;
  };
  const Odd odd[] = {
      {huge_agent, SessionStatus::idle},
      {R"([{"sessionId":"s1","status":"busy"},{"name":"no id"}])", SessionStatus::running},
      {R"([{"sessionId":"s1","status":7}])", SessionStatus::idle},
      {R"([{"sessionId":"s1","sessionId":"s2"}])", SessionStatus::idle},
  };
  for (const auto& c : odd) {
    write_fake_claude(home, c.agents);
    auto output = load_now();
    EXPECT_EQ(output.message, std::nullopt) << c.agents.substr(0, 80);
    ASSERT_EQ(output.sessions.size(), 1u) << c.agents.substr(0, 80);
    EXPECT_EQ(output.sessions[0].status, c.status) << c.agents.substr(0, 80);
  }

  // White space around the array and null optional values are fine.
  write_fake_claude(home, "\n  [{\"sessionId\":\"s1\",\"status\":\"busy\",\"name\":null}]  \n");
  auto output = load_now();
  EXPECT_EQ(output.message, std::nullopt);
  EXPECT_EQ(output.sessions[0].status, SessionStatus::running);

}

// A list of many small agents costs what is kept: the newest by start time, up to the bound, and
// the message says how many older ones were left out.
TEST_F(ClaudeSourceTest, ALongAgentListKeepsTheNewest) {
  transcript("s1.jsonl", event_line("s1", "2025-06-01T09:00:00Z"));
  struct Case {
    int agents;
    std::size_t left_out;
  };
  const int beyond = 100'000;
  const Case cases[] = {{static_cast<int>(kMaxKeptAgents), 0},
                        {beyond, static_cast<std::size_t>(beyond) - kMaxKeptAgents}};
  for (const auto& c : cases) {
    // Start times rise along the list but for the transcript's agent, the newest, printed first;
    // the agent printed last has no start time and counts as oldest.
    std::string list = R"([{"sessionId":"s1","status":"busy","startedAt":9000000000000})";
    for (int i = 1; i < c.agents - 1; ++i) {
      list += R"(,{"pid":)" + std::to_string(i) + R"(,"cwd":"/w","kind":"background","startedAt":)" +
              std::to_string(1'000'000 + i) + R"(,"sessionId":"a-)" + std::to_string(i) +
              R"(","name":"n","status":"idle","state":"working"})";
    }
    list += R"(,{"sessionId":"undated","status":"idle"}])";
    write_fake_claude(home, list);
    auto output = load_now();
    const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(c.agents), kMaxKeptAgents);
    EXPECT_EQ(output.sessions.size(), kept) << c.agents;  // the transcript's session is one of them
    ASSERT_NE(find(output, "claude:s1"), nullptr);
    EXPECT_EQ(find(output, "claude:s1")->status, SessionStatus::running);
    EXPECT_NE(find(output, "claude:a-" + std::to_string(c.agents - 2)), nullptr) << "the newest stays";
    if (c.left_out == 0) {
      EXPECT_EQ(output.message, std::nullopt);
      EXPECT_NE(find(output, "claude:undated"), nullptr);
      continue;
    }
    EXPECT_EQ(find(output, "claude:undated"), nullptr) << "no start time counts as oldest";
    EXPECT_EQ(find(output, "claude:a-1"), nullptr) << "the oldest goes";
    EXPECT_EQ(output.message, "에이전트 목록이 길어 가장 최근에 시작한 4096개만 읽고 오래된 " +
                                  std::to_string(c.left_out) + "개는 제외했습니다.");
  }
}

TEST(ClaudeAgentListTest, KeepsTheNewestInPrintedOrder) {
  auto list = parse_agent_list(R"([{"sessionId":"a","startedAt":3},{"sessionId":"b","startedAt":"late"},)"
                               R"({"sessionId":"c","startedAt":5.5},{"sessionId":"d","startedAt":1},)"
                               R"({"sessionId":"e","startedAt":3}])",
                               3);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& agent : list->agents) ids.push_back(agent.session_id);
  // c is newest; a and e tie, the later printed one counting as newer; a start time that is no
  // number counts as none.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(list->left_out, 2u);
  EXPECT_EQ(list->agents[1].started_at, 5.5);
}

// One odd entry is passed over and the others still read; only a text that is not one array is
// no list at all.
TEST(ClaudeAgentListTest, AnOddEntryIsPassedOver) {
  // Odd by type, by a key said twice, by broken UTF-8, by nesting or values past the bounds.
  const std::string many_values = R"({"sessionId":"f","x":[)" + [] {
    std::string items = "0";
    for (std::size_t i = 0; i < json::kMaxRecordValues; ++i) items += ",0";
    return items;
  }() + "]}";
  const std::string odd = R"({"cwd":"/w"},{"sessionId":"a","status":7},7,null,)"
                          R"({"sessionId":"c","sessionId":"d"},{"sessionId":"e","id":"1","id":"2"},)"
                          "{\"sessionId\":\"f\",\"cwd\":\"\xFF\"},";
  const std::string deep = R"({"sessionId":"f","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto list =
      parse_agent_list("[" + odd + R"({"sessionId":"b"},)" + deep + "," + many_values + R"(,{"sessionId":"g"}])");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& agent : list->agents) ids.push_back(agent.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "g"}));
  for (const char* text : {R"({"agents":[{"sessionId":"b"}]})", "[{\"sessionId\":\"b\"}]\nDone.", "not json",
                           R"([{"sessionId":"b"} {"sessionId":"c"}])", R"([{"x":[1}],{"sessionId":"b"}])"}) {
    EXPECT_FALSE(parse_agent_list(text)) << text;
  }
}

// At the bound, of agents started at the same time the one printed later counts as newer,
// wherever the others stand; an agent without a start time ties with every other such one.
TEST(ClaudeAgentListTest, OfEqualStartsAtTheBoundTheLaterPrintedIsKept) {
  struct Case {
    const char* list;
    std::size_t keep;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {R"([{"sessionId":"a","startedAt":3},{"sessionId":"b","startedAt":3}])", 1, {"b"}},
      {R"([{"sessionId":"a","startedAt":3},{"sessionId":"b","startedAt":3},{"sessionId":"c","startedAt":3}])", 2,
       {"b", "c"}},
      {R"([{"sessionId":"c","startedAt":5},{"sessionId":"a","startedAt":3},{"sessionId":"d","startedAt":1},)"
       R"({"sessionId":"b","startedAt":3}])",
       2, {"c", "b"}},
      {R"([{"sessionId":"b","startedAt":3},{"sessionId":"c","startedAt":5},{"sessionId":"a","startedAt":3}])", 2,
       {"c", "a"}},
      {R"([{"sessionId":"a"},{"sessionId":"b","startedAt":"late"},{"sessionId":"c"}])", 1, {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const auto list = parse_agent_list(c.list, c.keep);
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& agent : list->agents) ids.push_back(agent.session_id);
    EXPECT_EQ(ids, c.ids);
  }
}

// An entry passed over names a session only by its own `sessionId`: another entry that names the
// session under another key (its parent, say) or deeper down says nothing of that session.
TEST(ClaudeAgentListTest, APassedOverEntryNamesOnlyItsOwnSession) {
  struct Case {
    const char* entry;
    bool names;
  };
  const Case cases[] = {
      {R"({"sessionId":"s1","status":7})", true},
      {R"({ "status" : 7 , "sessionId" : "\u0073\u0031" })", true},
      {R"({"sessionId":"s2","sessionId":"s1"})", true},
      {R"({"sessionId":"s1","sessionId":"s2"})", true},
      {R"({"sessionId":"s2","parentSessionId":"s1","status":7})", false},
      {R"({"parentSessionId":"s1","status":7})", false},
      {R"({"sessionId":"s2","parent":{"sessionId":"s1"},"status":7})", false},
      {R"({"sessionId":"s2","children":["s1"],"status":7})", false},
      {R"({"sessionid":"s1"})", false},
      {R"({"sessionId":"s1x"})", false},
      {R"({"sessionId":["s1"]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_names_session(c.entry, "s1"), c.names) << c.entry;
}

TEST_F(ClaudeSourceTest, AgentsWithoutATranscriptBecomeSessionsOfTheirOwn) {
  write_fake_claude(home, R"([{"id":"b5f5018a","cwd":"/srv/jobs/","kind":"background","startedAt":1797353082995,)"
                          R"("sessionId":"lone","name":"Background job","state":"stopped"},)"
                          R"({"sessionId":"s1","status":"idle"},)"
                          R"({"sessionId":"dup","status":"busy"},{"sessionId":"dup","status":"idle"}])");
  transcript("s1.jsonl", event_line("s1", "2025-06-01T09:00:00Z"));
  auto output = load_now();
  EXPECT_EQ(output.message, std::nullopt);
  ASSERT_EQ(output.sessions.size(), 3u);
  // Transcript sessions come first, then the agents' own, ordered by id.
  EXPECT_EQ(output.sessions[0].id, "claude:s1");
  EXPECT_EQ(output.sessions[0].status, SessionStatus::idle);
  EXPECT_EQ(output.sessions[0].signals, std::vector{SessionSignal::agent_idle});

  const auto* dup = find(output, "claude:dup");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->status, SessionStatus::idle);  // the later agent of a session id wins

  const auto* lone = find(output, "claude:lone");
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(lone->native_kind, NativeKind::background);
  EXPECT_EQ(lone->title, "Background job");
  EXPECT_EQ(lone->cwd, "/srv/jobs/");
  EXPECT_EQ(lone->repository, "jobs");
  EXPECT_EQ(lone->status, SessionStatus::completed);
  EXPECT_EQ(lone->status_confidence, StatusConfidence::reported);
  EXPECT_EQ(lone->signals, std::vector{SessionSignal::agent_completed});
  EXPECT_EQ(lone->source_version, "agents-json");
  EXPECT_EQ(lone->created_at, std::nullopt);
  EXPECT_EQ(lone->updated_at, std::nullopt);
  EXPECT_EQ(lone->capabilities.size(), 5u);
}

TEST(ClaudeAgentTest, KindAndStatusMapExactly) {
  struct KindCase {
    std::optional<std::string> kind;
    NativeKind expected;
  };
  const KindCase kinds[] = {
      {"session", NativeKind::interactive}, {"interactive", NativeKind::interactive},
      {"subagent", NativeKind::background}, {"background", NativeKind::background},
      {"Session", NativeKind::unknown},     {std::nullopt, NativeKind::unknown},
  };
  for (const auto& c : kinds) {
    ClaudeAgent agent;
    agent.kind = c.kind;
    EXPECT_EQ(agent_kind(agent), c.expected) << c.kind.value_or("<absent>");
  }

  struct StatusCase {
    std::optional<std::string> status;
    std::optional<std::string> state;
    SessionStatus expected;
    SessionSignal signal;
  };
  // The words Claude Code 2.1.346 prints, recorded with a real interactive session: idle, in the
  // middle of a turn, at a permission prompt; a stopped background session has only a state.
  const StatusCase statuses[] = {
      {"busy", std::nullopt, SessionStatus::running, SessionSignal::agent_running},
      {"idle", std::nullopt, SessionStatus::idle, SessionSignal::agent_idle},
      {"waiting", std::nullopt, SessionStatus::needs_input, SessionSignal::agent_waiting},
      {"busy", "working", SessionStatus::running, SessionSignal::agent_running},
      {"idle", "working", SessionStatus::idle, SessionSignal::agent_idle},
      {std::nullopt, "stopped", SessionStatus::completed, SessionSignal::agent_completed},
      {std::nullopt, "working", SessionStatus::unknown, SessionSignal::agent_unknown},
      // Older words keep their meaning.
      {"active", std::nullopt, SessionStatus::running, SessionSignal::agent_running},
      {"running", std::nullopt, SessionStatus::running, SessionSignal::agent_running},
      {"blocked", std::nullopt, SessionStatus::blocked, SessionSignal::agent_blocked},
      {"done", std::nullopt, SessionStatus::completed, SessionSignal::agent_completed},
      {"completed", std::nullopt, SessionStatus::completed, SessionSignal::agent_completed},
      {"error", std::nullopt, SessionStatus::failed, SessionSignal::agent_failed},
      {"failed", std::nullopt, SessionStatus::failed, SessionSignal::agent_failed},
      {"Busy", std::nullopt, SessionStatus::unknown, SessionSignal::agent_unknown},
      {"needs_input", std::nullopt, SessionStatus::unknown, SessionSignal::agent_unknown},
      {std::nullopt, std::nullopt, SessionStatus::unknown, SessionSignal::agent_unknown},
  };
  for (const auto& c : statuses) {
    ClaudeAgent agent;
    agent.status = c.status;
    agent.state = c.state;
    const std::string label = c.status.value_or("<absent>") + " / " + c.state.value_or("<absent>");
    EXPECT_EQ(agent_status(agent), c.expected) << label;
    EXPECT_EQ(agent_signal(agent), c.signal) << label;
  }
}

TEST_F(ClaudeSourceTest, TheFirstSessionIdFolderAndBranchWinTheLastTitleWins) {
  transcript("x.jsonl", event_line("a", "2025-06-01T09:00:00Z", "one", "/first", "b1") + title_line("b", "Old") +
                            event_line("b", "2025-06-01T09:10:00Z", "two", "/second", "b2") +
                            title_line("b", "New"));
  auto output = load_now();
  ASSERT_EQ(output.sessions.size(), 1u);
  const auto& s = output.sessions[0];
  EXPECT_EQ(s.id, "claude:a");
  EXPECT_EQ(s.cwd, "/first");
  EXPECT_EQ(s.branch, "b1");
  EXPECT_EQ(s.title, "New");
}

TEST_F(ClaudeSourceTest, TimesAreComparedAsInstantsAndKeepTheirOffsets) {
  transcript("s.jsonl", event_line("s", "2025-06-01T10:00:00Z") + event_line("s", "2025-06-01T09:00:00+02:00") +
                            event_line("s", "not a time") + event_line("s", "2025-06-01T09:30:00"));
  auto output = load_now();
  ASSERT_EQ(output.sessions.size(), 1u);
  EXPECT_EQ(output.sessions[0].created_at, "2025-06-01T09:00:00+02:00");
  EXPECT_EQ(output.sessions[0].updated_at, "2025-06-01T10:00:00+00:00");
}

TEST(ReplaceTimestampTest, KeepsTheEarliestOrLatestInstant) {
  struct Case {
    std::optional<std::string> slot;
    std::string_view candidate;
    bool keep_later;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, "2025-06-01T10:00:00Z", true, "2025-06-01T10:00:00+00:00"},
      {std::nullopt, "garbage", true, std::nullopt},
      {"garbage", "2025-06-01T10:00:00.5Z", false, "2025-06-01T10:00:00.500+00:00"},
      {"2025-06-01T10:00:00+00:00", "2025-06-01T12:00:00+02:00", true, "2025-06-01T10:00:00+00:00"},
      {"2025-06-01T10:00:00+00:00", "2025-06-01T12:00:01+02:00", true, "2025-06-01T12:00:01+02:00"},
      {"2025-06-01T10:00:00+00:00", "2025-06-01T09:59:59Z", true, "2025-06-01T10:00:00+00:00"},
      {"2025-06-01T10:00:00+00:00", "2025-06-01T09:59:59Z", false, "2025-06-01T09:59:59+00:00"},
      {"2025-06-01T10:00:00+00:00", "2025-06-01T10:00:00.000001Z", true, "2025-06-01T10:00:00.000001+00:00"},
      {"2025-06-01T10:00:00+00:00", "2025-06-01T10:00:00", true, "2025-06-01T10:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto slot = c.slot;
    replace_timestamp(slot, c.candidate, c.keep_later);
    EXPECT_EQ(slot, c.expected) << c.slot.value_or("<empty>") << " <- " << c.candidate;
  }
}

TEST_F(ClaudeSourceTest, WithoutAValidTimeTheFileTimeIsTheUpdate) {
  auto path = transcript("s.jsonl", R"({"sessionId":"s","cwd":"/w"})" "\n");
  const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto output = load_now();
  ASSERT_EQ(output.sessions.size(), 1u);
  EXPECT_EQ(output.sessions[0].created_at, std::nullopt);
  EXPECT_EQ(output.sessions[0].updated_at, "2023-11-14T22:13:20+00:00");
}

TEST_F(ClaudeSourceTest, WithoutASessionIdTheFileNameIsTheId) {
  transcript("1234.jsonl", R"({"type":"summary","summary":"no ids here","cwd":"/w"})" "\n");
  auto output = load_now();
  ASSERT_EQ(output.sessions.size(), 1u);
  EXPECT_EQ(output.sessions[0].id, "claude:1234");
  EXPECT_EQ(output.sessions[0].cwd, "/w");
}

TEST_F(ClaudeSourceTest, OnlyTheHeadAndTailOfALongTranscriptAreRead) {
  write_fake_claude(home, R"([{"sessionId":"big","name":"Agent title"}])");
  // 600 KiB: the titles sit in the middle 88 KiB, which neither window reaches.
  std::string head = event_line("big", "2025-06-01T09:00:00Z") + padding(262'144 - 100);
  std::string middle = padding(40'000) + title_line("big", "Hidden in the middle") + padding(40'000);
  std::string body = head + middle;
  body += padding(600 * 1024 - body.size() - 200);
  body += event_line("big", "2025-06-01T11:00:00Z");
  ASSERT_GT(body.size(), 512u * 1024);
  transcript("big.jsonl", body);

  auto output = load_now();
  ASSERT_EQ(output.sessions.size(), 1u);
  EXPECT_EQ(output.sessions[0].title, "Agent title");
  EXPECT_EQ(output.sessions[0].created_at, "2025-06-01T09:00:00+00:00");
  EXPECT_EQ(output.sessions[0].updated_at, "2025-06-01T11:00:00+00:00");
}

TEST_F(ClaudeSourceTest, ATitleInTheTailWindowIsFound) {
  std::string body = event_line("t", "2025-06-01T09:00:00Z") + padding(700 * 1024) + title_line("t", "Late title");
  transcript("t.jsonl", body);
  auto output = load_now();
  ASSERT_EQ(output.sessions.size(), 1u);
  EXPECT_EQ(output.sessions[0].title, "Late title");
}

// Each window is exactly 256 KiB: a line inside it by its last byte is read, one byte further out it is cut.
TEST_F(ClaudeSourceTest, MetadataLinesAtTheEdgesOfTheWindows) {
  constexpr std::size_t kWindow = 262'144;
  constexpr std::size_t kLength = 600 * 1024;
  const std::string line = R"({"aiTitle":"Edge"})";
  struct Case {
    std::string_view name;
    std::size_t line_start;
    bool read;
  };
  const Case cases[] = {
      {"ends with the head's last byte", kWindow - line.size(), true},
      {"ends one byte past the head", kWindow - line.size() + 1, false},
      {"starts with the tail's first byte", kLength - kWindow, true},
      {"starts one byte before the tail", kLength - kWindow - 1, false},
  };
  for (const auto& c : cases) {
    std::string body = padding(c.line_start) + line + "\n";
    body += padding(kLength - body.size());
    ASSERT_EQ(body.size(), kLength) << c.name;
    transcript("edge.jsonl", body);
    auto output = load_now();
    ASSERT_EQ(output.sessions.size(), 1u) << c.name;
    EXPECT_EQ(output.sessions[0].title, c.read ? std::optional<std::string>("Edge") : std::nullopt) << c.name;
  }
}

TEST_F(ClaudeSourceTest, AWindowCutThroughALineOnlyLosesThatLine) {
  // The tail window starts inside the first line of the tail part; that broken line is skipped.
  std::string filler = padding(300 * 1024);
  std::string body = event_line("c", "2025-06-01T09:00:00Z") + filler + title_line("c", "Kept");
  transcript("c.jsonl", body);
  auto output = load_now();
  ASSERT_EQ(output.sessions.size(), 1u);
  EXPECT_EQ(output.sessions[0].title, "Kept");
}

TEST_F(ClaudeSourceTest, UnusableLinesAreIgnored) {
  transcript("s.jsonl", std::string(R"({"sessionId":"dup","sessionId":"other"})") + "\n" +
                            R"({"sessionId":7,"cwd":"/wrong"})" + "\n" + R"({"sessionId":"bad"} trailing)" +
                            "\n" + R"([{"sessionId":"array"}])" + "\n" + "not json sessionId\n" +
                            R"({"sessionId":"good","cwd":"/w","gitBranch":null})" + "\r\n");
  auto output = load_now();
  ASSERT_EQ(output.sessions.size(), 1u);
  EXPECT_EQ(output.sessions[0].id, "claude:good");
  EXPECT_EQ(output.sessions[0].cwd, "/w");
  EXPECT_EQ(output.sessions[0].branch, std::nullopt);
  EXPECT_EQ(output.message, "공식 활성 에이전트 상태를 불러오지 못했습니다.");
}

TEST_F(ClaudeSourceTest, BrokenUtf8ReadsAsReplacementCharacters) {
  transcript("u.jsonl", "{\"sessionId\":\"u\",\"aiTitle\":\"A\xFF\xC3" "B\",\"cwd\":\"/w/\xE2\x82\"}\n"
                        "{\"sessionId\":\"ignored\",\"gitBranch\":\"\xC0\xAF\"}\n");
  auto output = load_now();
  ASSERT_EQ(output.sessions.size(), 1u);
  EXPECT_EQ(output.sessions[0].id, "claude:u");
  EXPECT_EQ(output.sessions[0].title, "A\uFFFD\uFFFDB");
  EXPECT_EQ(output.sessions[0].cwd, "/w/\uFFFD");
  EXPECT_EQ(output.sessions[0].branch, "\uFFFD\uFFFD");
}

// Transcripts are read on several threads; the sessions still come in the order the folders list them.
TEST_F(ClaudeSourceTest, ManyTranscriptsKeepTheFolderListingOrder) {
  for (int i = 0; i < 60; ++i) {
    const std::string id = "s" + std::to_string(i);
    home.write(".claude/projects/p" + std::to_string(i % 3) + "/" + id + ".jsonl",
               event_line(id, "2025-06-01T09:00:00Z"));
  }
  std::vector<std::string> listed;
  for (const auto& folder : std::filesystem::directory_iterator(home / ".claude/projects")) {
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
      listed.push_back("claude:" + file.path().stem().string());
    }
  }
  std::vector<std::string> loaded;
  for (const auto& session : load_now().sessions) loaded.push_back(session.id);
  EXPECT_EQ(loaded, listed);
}

TEST_F(ClaudeSourceTest, AnEmptyFolderInTheTranscriptWinsOverTheAgents) {
  write_fake_claude(home, R"([{"sessionId":"e","cwd":"/agent/dir"},{"sessionId":"n","cwd":"/agent/dir"}])");
  transcript("e.jsonl", R"({"sessionId":"e","cwd":""})" "\n");
  transcript("n.jsonl", R"({"sessionId":"n"})" "\n");
  auto output = load_now();
  EXPECT_EQ(find(output, "claude:e")->cwd, std::nullopt);
  EXPECT_EQ(find(output, "claude:e")->repository, std::nullopt);
  EXPECT_EQ(find(output, "claude:n")->cwd, "/agent/dir");
}

TEST_F(ClaudeSourceTest, ReadsOnlyRegularJsonlFilesAtAnyDepth) {
  transcript("a.jsonl", R"({"sessionId":"a"})" "\n");
  home.write(".claude/projects/deep/er/still/b.jsonl", R"({"sessionId":"b"})" "\n");
  home.write(".claude/projects/notes.JSONL", R"({"sessionId":"upper"})" "\n");
  home.write(".claude/projects/c.json", R"({"sessionId":"json"})" "\n");
  home.write(".claude/projects/.jsonl", R"({"sessionId":"hidden"})" "\n");
  home.write("outside/d.jsonl", R"({"sessionId":"linked"})" "\n");
  std::filesystem::create_symlink(home / "outside/d.jsonl", home / ".claude/projects/link.jsonl");
  std::filesystem::create_directory_symlink(home / "outside", home / ".claude/projects/linked-dir");
  home.make_dir(".claude/projects/folder.jsonl");

  auto output = load_now();
  std::set<std::string> ids;
  for (const auto& s : output.sessions) ids.insert(s.id);
  EXPECT_EQ(ids, (std::set<std::string>{"claude:a", "claude:b"}));
}

TEST_F(ClaudeSourceTest, TwoTranscriptsOfOneSessionGiveTwoSessions) {
  transcript("one.jsonl", event_line("same", "2025-06-01T09:00:00Z"));
  home.write(".claude/projects/other/two.jsonl", event_line("same", "2025-06-01T10:00:00Z"));
  EXPECT_EQ(load_now().sessions.size(), 2u);
}

void set_modified(const std::filesystem::path& file, std::chrono::system_clock::time_point when) {
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(when));
}

std::string stamp(std::chrono::system_clock::time_point at) {
  return platform::format_rfc3339(std::chrono::floor<std::chrono::nanoseconds>(at), platform::UtcMark::LetterZ);
}

std::vector<std::string> sorted_ids(const model::ConnectorOutput& output) {
  std::vector<std::string> ids;
  for (const auto& session : output.sessions) ids.push_back(session.native_id);
  std::ranges::sort(ids);
  return ids;
}

// Past the bound the newest sessions by their own time are kept: the latest line's time, or the
// file's where no line has one. Files are read newest written first, and the read stops where a
// file's time, a day of slack added, is older than every kept session: Claude Code writes each
// line's time as it appends the line.
TEST_F(ClaudeSourceTest, TheNewestByTheirOwnTimeAreKeptAndOldFilesLeftUnread) {
  write_fake_claude(home, "[]");
  const auto base = fixture_now();
  using std::chrono::hours;
  const auto session = [&](std::string_view id, const std::string& text, std::chrono::system_clock::time_point written) {
    set_modified(transcript(std::string(id) + ".jsonl", text), written);
  };
  for (int i = 0; i < 10; ++i) {
    const std::string id = "p" + std::to_string(i);
    session(id, event_line(id, stamp(base + hours(i))), base + hours(i));
  }
  // A fork copies its parent's lines with their times; its own last line is what makes it new.
  session("fork", event_line("fork", stamp(base - hours(24 * 30))) + event_line("fork", stamp(base + hours(12))),
          base + hours(12));
  // Copied without its times: written late, its session old.
  session("copied", event_line("copied", stamp(base - hours(24 * 365))), base + hours(30));
  // No line with a time: the file's time is the session's.
  session("untimed", R"({"sessionId":"untimed"})" "\n", base + hours(40));
  // Written by a clock some hours behind: the session is newer than its file, within the slack.
  session("skewed", event_line("skewed", stamp(base + hours(15))), base - hours(19));
  // Set back a year, past the slack: past where the read stops, so never kept, though its lines are the newest.
  session("set-back", event_line("set-back", stamp(base + hours(50))), base - hours(24 * 365));

  const auto output = load_newest(home.context(base), 10);
  EXPECT_EQ(sorted_ids(output), (std::vector<std::string>{"fork", "p3", "p4", "p5", "p6", "p7", "p8", "p9",
                                                           "skewed", "untimed"}));
  EXPECT_EQ(output.message, "세션이 너무 많아 최근 세션만 남기고 오래된 Claude 세션 5개를 제외했습니다.");
}

// Whatever order the files were written in, within a day of their sessions' own times, the kept
// sessions are the newest of all: none is left out for an older one.
TEST_F(ClaudeSourceTest, TheKeptSessionsAreTheNewestOfAllWhateverTheFileTimes) {
  const auto base = fixture_now();
  using std::chrono::minutes;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "s" + std::to_string(i);
    const auto at = base + minutes((i * 7919) % 20'000);
    // From 23 hours before the session's time to about 1,500 hours after it.
    const auto written = at - minutes(23 * 60) + minutes((i * 104'729) % 90'000);
    const std::string text = i % 7 == 0 ? R"({"sessionId":")" + id + "\"}\n" : event_line(id, stamp(at));
    set_modified(home.write(".claude/projects/p" + std::to_string(i % 4) + "/" + id + ".jsonl", text),
                 i % 7 == 0 ? at : written);
  }
  const auto all = load_newest(home.context(base), 1'000);
  ASSERT_EQ(all.sessions.size(), 300u);
  std::vector<std::pair<platform::WallTime, std::string>> by_time;
  for (const auto& session : all.sessions) {
    by_time.emplace_back(*platform::parse_rfc3339_instant(session.updated_at.value_or("")), session.native_id);
  }
  std::ranges::sort(by_time, std::greater<>());
  std::vector<std::string> newest;
  for (std::size_t i = 0; i < 40; ++i) newest.push_back(by_time[i].second);
  std::ranges::sort(newest);

  const auto kept = load_newest(home.context(base), 40);
  EXPECT_EQ(sorted_ids(kept), newest);
  EXPECT_THAT(kept.message.value_or(""), ::testing::HasSubstr("오래된 Claude 세션 260개를 제외했습니다."));
}

// Hands the fixture to the unprivileged user and becomes that user; false when either step fails.
bool become_nobody(const std::filesystem::path& fixture) {
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::lchown(fixture.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture)) {
    if (::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return false;
  }
  return ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0;
}

TEST_F(ClaudeSourceTest, AnUnreadableTranscriptIsSkippedWithANotice) {
  write_fake_claude(home, "[]");
  transcript("ok.jsonl", R"({"sessionId":"ok"})" "\n");
  auto locked = transcript("locked.jsonl", R"({"sessionId":"locked"})" "\n");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // Root reads a file whatever its mode, so the source is loaded in a child that gives up root first.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && !become_nobody(home.path())) ::_exit(3);
    const auto output = load_now();
    if (output.message != "형식이 다른 기록을 안전하게 건너뛰었습니다.") ::_exit(1);
    ::_exit(output.sessions.size() == 1 && output.sessions[0].id == "claude:ok" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other message, 2: other sessions, 3: could not become nobody";
}

TEST(ReadTranscriptMetadataTest, FailsForAFileThatCannotBeOpened) {
  FixtureHome home;
  EXPECT_FALSE(read_transcript_metadata(home / "missing.jsonl"));
}

TEST_F(ClaudeSourceTest, MissingFoldersOrHomeAreUnavailable) {
  std::filesystem::remove_all(home / ".claude");
  EXPECT_EQ(load_now(),
            unavailable(model::Provider::claude, "project-jsonl-v1", "Claude 프로젝트 기록을 찾지 못했습니다."));
  home.write(".claude/projects", "a file, not a folder");
  EXPECT_EQ(load_now().message, "Claude 프로젝트 기록을 찾지 못했습니다.");

  auto context = home.context(fixture_now());
  context.home.reset();
  EXPECT_EQ(load(context), unavailable(model::Provider::claude, "project-jsonl-v1", "홈 폴더를 찾지 못했습니다."));
}

TEST_F(ClaudeSourceTest, AHangingAgentListIsGivenUp) {
  home.write_script(".local/bin/claude", "if [ \"$1\" = agents ]; then sleep 60; fi\necho '2.1.0'\n");
  transcript("s.jsonl", event_line("s", "2025-06-01T09:00:00Z"));
  auto output = load_now();
  EXPECT_EQ(output.message, "공식 활성 에이전트 상태를 불러오지 못했습니다.");
  EXPECT_EQ(output.source_label, "2.1.0");
  ASSERT_EQ(output.sessions.size(), 1u);
}

}  // namespace
}  // namespace keldane::connectors::claude
