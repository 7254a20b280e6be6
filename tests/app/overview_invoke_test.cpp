// load_snapshot and load_workspace_overview end to end: keldane-invoke with HOME pointed at a fixture
// home holding all six stores, read back as the records the window receives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "model/board.hpp"
#include "model/json/json.hpp"
#include "model/session.hpp"
#include "platform/time_text.hpp"
#include "support/fixture_home.hpp"
#include "support/invoke.hpp"
#include "support/own_chats.hpp"
#include "support/six_stores.hpp"

namespace keldane {
namespace {

using model::ProviderState;
using model::StatusConfidence;
using std::chrono::minutes;
using test_support::Clock;
using test_support::FixtureHome;
using test_support::kClaudeId;
using test_support::kCodexId;
using test_support::run_sql;

// Whole seconds, so that a Codex time in seconds and a Cursor time in milliseconds can be equal.
Clock whole_second_clock() {
  return Clock{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
}

// The command's answer on stdout; it must exit 0 and say nothing on stderr.
std::string invoke_ok(const FixtureHome& home, const std::string& command) {
  auto result = testing::invoke_command(home.path(), command, "{}");
  EXPECT_EQ(result.status.code, 0) << result.err;
  EXPECT_TRUE(result.err.empty()) << result.err;
  return result.out;
}

template <class Record>
Record read_answer(const std::string& text) {
  auto record = json::read_text<Record>(text);
  EXPECT_TRUE(record.has_value()) << record.error() << "\n" << text.substr(0, 2000);
  return record.value_or(Record{});
}

// The same instant written with the offset -05:00, so that its text sorts below every +00:00 text
// of the same day while the instant is the newest.
std::string minus_five_hours_text(const Clock& at, minutes ago) {
  std::string text = platform::format_rfc3339(at.now - ago - std::chrono::hours(5));
  const std::string utc = "+00:00";
  EXPECT_TRUE(text.ends_with(utc)) << text;
  return text.substr(0, text.size() - utc.size()) + "-05:00";
}

// Beside the six stores: a second copy of the Claude session and of the Grok session (both older),
// an OpenClaw entry repeating a session id, a tie in time between Codex and Cursor, a Grok time
// with another offset, and three sessions without an update time.
void write_duplicates_and_odd_times(const FixtureHome& home, const Clock& at) {
  run_sql(home / ".codex/state_5.sqlite",
          "INSERT INTO threads VALUES ('019a0000-aaaa-7bbb-8ccc-000000000002', " + at.seconds(minutes(25)) + ", " +
              at.seconds(minutes(20)) + ", 'vscode', '/work/app', 'Same minute as Cursor', 0, 'gpt-5', '0.172.0');"
              "INSERT INTO threads VALUES ('019a0000-aaaa-7bbb-8ccc-0000000000ff', " + at.seconds(minutes(90)) +
              ", NULL, 'vscode', '/work/app', 'Never updated', 0, 'gpt-5', '0.172.0');");

  const std::string fork_meta =
      R"(,"cwd":"/work/app-fork","sessionId":")" + std::string(kClaudeId) + R"(","timestamp":")";
  home.write(".claude/projects/-work-app-fork/copy.jsonl",
             R"({"type":"user")" + fork_meta + at.text(minutes(8)) +
                 R"(","message":{"role":"user","content":"Older copy"}})" "\n" +
                 R"({"type":"assistant")" + fork_meta + at.text(minutes(7)) +
                 R"(","message":{"role":"assistant","content":[{"type":"text","text":"Old."}]}})" "\n");

  home.write(".grok/sessions/-work-other/grok-1/summary.json",
             R"({"generated_title":"Older copy","updated_at":")" + at.text(minutes(42)) +
                 R"(","info":{"cwd":"/work/other"}})");
  home.write(".grok/sessions/-work-site/grok-2/summary.json",
             R"({"generated_title":"Elsewhere","updated_at":")" + minus_five_hours_text(at, minutes(1)) +
                 R"(","info":{"cwd":"/work/site"}})");
  home.write(".grok/sessions/-work-site/grok-3/summary.json", R"({"generated_title":"No times"})");

  home.write(".openclaw/agents/main/sessions/sessions.json",
             R"({"agent:main:main":{"sessionId":"oc-1","updatedAt":)" + at.millis(minutes(15)) +
                 R"(,"label":"Web","cwd":"/work/web"},)"
                 R"("agent:main:retry":{"sessionId":"oc-1","updatedAt":)" + at.millis(minutes(17)) +
                 R"(,"label":"Retry","cwd":"/work/retry"},)"
                 R"("agent:main:cron":{"kind":"cron"}})");
}

constexpr std::string_view kOwnCodexId = "019a0000-aaaa-7bbb-8ccc-00000000c4a7";
constexpr std::string_view kOwnClaudeId = "5c1a0000-0000-4000-8000-00000000c4a7";
constexpr std::string_view kOwnQuestion = "What should run tonight while I sleep?";

// The operator chat's own Codex thread and Claude session, newest of all, in the folder the chat
// runs in, and the chat store that names them.
void write_own_chat_threads(const FixtureHome& home, const Clock& at) {
  run_sql(home / ".codex/state_5.sqlite",
          "INSERT INTO threads VALUES ('" + std::string(kOwnCodexId) + "', " + at.seconds(minutes(3)) + ", " +
              at.seconds(minutes(1)) + ", 'vscode', '/work/keldane', 'User: " + std::string(kOwnQuestion) +
              "', 0, 'gpt-5', '0.172.0');");
  home.write(".codex/sessions/2026/01/02/rollout-2026-01-02T11-00-00-" + std::string(kOwnCodexId) + ".jsonl",
             R"({"timestamp":")" + at.text(minutes(2)) +
                 R"(","type":"response_item","payload":{"type":"message","role":"user","content":[)"
                 R"({"type":"input_text","text":")" + std::string(kOwnQuestion) + R"("}]}})" "\n");
  const std::string meta = R"(,"cwd":"/work/keldane","sessionId":")" + std::string(kOwnClaudeId) + R"(","timestamp":")";
  home.write(".claude/projects/-work-keldane/" + std::string(kOwnClaudeId) + ".jsonl",
             R"({"type":"user")" + meta + at.text(minutes(2)) + R"(","message":{"role":"user","content":")" +
                 std::string(kOwnQuestion) + R"("}})" "\n");
  test_support::write_own_chats(home, {{model::ChatProvider::codex_subscription, std::string(kOwnCodexId)},
                                       {model::ChatProvider::claude_subscription, std::string(kOwnClaudeId)}});
}

// The chat's own threads are no agent work: not in the snapshot, its counts, the excerpts, the board
// or the watch; the tools' other sessions are all still there.
TEST(OverviewInvokeTest, TheChatsOwnThreadsAreLeftOut) {
  FixtureHome home;
  const Clock at = whole_second_clock();
  test_support::write_six_stores(home, at);
  write_own_chat_threads(home, at);

  const auto snapshot = read_answer<model::Snapshot>(invoke_ok(home, "load_snapshot"));
  std::vector<std::string> ids;
  for (const auto& session : snapshot.sessions) ids.push_back(session.id);
  const std::vector<std::string> others = {"claude:" + std::string(kClaudeId), "codex:" + std::string(kCodexId),
                                           "openclaw:main:oc-1", "cursor:cur-1", "grok:grok-1", "hermes:h-1"};
  EXPECT_EQ(ids, others);
  ASSERT_EQ(snapshot.providers.size(), 6u);
  EXPECT_EQ(snapshot.providers[0].session_count, 1u) << "codex";
  EXPECT_EQ(snapshot.providers[2].session_count, 1u) << "claude";

  const std::string answer = invoke_ok(home, "load_workspace_overview");
  const auto overview = read_answer<model::WorkspaceOverview>(answer);
  ids.clear();
  for (const auto& session : overview.snapshot.sessions) ids.push_back(session.id);
  EXPECT_EQ(ids, others);
  std::vector<std::string> projects;
  for (const auto& brief : overview.context_index.projects) projects.push_back(brief.project);
  EXPECT_EQ(projects, (std::vector<std::string>{"api", "app", "site", "web"}));
  for (const auto& item : overview.control_board.items) EXPECT_NE(item.id, "project:/work/keldane");
  EXPECT_EQ(overview.tamsel_watch.observed_sessions, 6u);
  EXPECT_EQ(answer.find(kOwnQuestion), std::string::npos);
  EXPECT_EQ(answer.find(kOwnCodexId), std::string::npos);
  EXPECT_EQ(answer.find(kOwnClaudeId), std::string::npos);
}

TEST(OverviewInvokeTest, SnapshotHoldsEverySourceMergedAndNewestFirst) {
  FixtureHome home;
  const Clock at = whole_second_clock();
  test_support::write_six_stores(home, at);
  write_duplicates_and_odd_times(home, at);

  const auto snapshot = read_answer<model::Snapshot>(invoke_ok(home, "load_snapshot"));

  struct Expected {
    std::string id;
    std::optional<std::string> updated_at;
    StatusConfidence confidence;
  };
  const std::string codex_tie = "codex:019a0000-aaaa-7bbb-8ccc-000000000002";
  const std::vector<Expected> expected = {
      // Newest instant first, though its text is the smallest.
      {"grok:grok-2", minus_five_hours_text(at, minutes(1)), StatusConfidence::inferred},
      {"claude:" + std::string(kClaudeId), at.text(minutes(5)), StatusConfidence::reported},
      {"codex:" + std::string(kCodexId), at.text(minutes(10)), StatusConfidence::inferred},
      {"openclaw:main:oc-1", at.text(minutes(15)), StatusConfidence::reported},
      // Equal times are ordered by id.
      {codex_tie, at.text(minutes(20)), StatusConfidence::inferred},
      {"cursor:cur-1", at.text(minutes(20)), StatusConfidence::inferred},
      {"grok:grok-1", at.text(minutes(40)), StatusConfidence::inferred},
      {"hermes:h-1", at.text(minutes(58)), StatusConfidence::inferred},
      // Without an update time: last, by id; an inferred state becomes stale.
      {"codex:019a0000-aaaa-7bbb-8ccc-0000000000ff", std::nullopt, StatusConfidence::stale},
      {"grok:grok-3", std::nullopt, StatusConfidence::stale},
      {"openclaw:main:agent:main:cron", std::nullopt, StatusConfidence::reported},
  };
  ASSERT_EQ(snapshot.sessions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const model::Session& session = snapshot.sessions[i];
    EXPECT_EQ(session.id, expected[i].id) << "at " << i;
    EXPECT_EQ(session.updated_at, expected[i].updated_at) << session.id;
    EXPECT_EQ(session.status_confidence, expected[i].confidence) << session.id;
  }

  // Of each repeated id the copy with the later update time stays, whole.
  EXPECT_EQ(snapshot.sessions[1].cwd, "/work/app");
  EXPECT_EQ(snapshot.sessions[1].status, model::SessionStatus::running);
  EXPECT_EQ(snapshot.sessions[3].title, "Web");
  EXPECT_EQ(snapshot.sessions[6].cwd, "/work/site");

  // Counts are taken before the merge; only Cursor carries a message.
  const std::vector<std::pair<model::Provider, std::uint64_t>> counts = {
      {model::Provider::codex, 3}, {model::Provider::grok, 4},   {model::Provider::claude, 2},
      {model::Provider::cursor, 1}, {model::Provider::hermes, 1}, {model::Provider::openclaw, 3},
  };
  ASSERT_EQ(snapshot.providers.size(), counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const model::ProviderSummary& summary = snapshot.providers[i];
    EXPECT_EQ(summary.provider, counts[i].first);
    EXPECT_EQ(summary.session_count, counts[i].second) << model::tag(summary.provider);
    EXPECT_TRUE(summary.installed) << model::tag(summary.provider);
    const bool cursor = summary.provider == model::Provider::cursor;
    EXPECT_EQ(summary.state, cursor ? ProviderState::degraded : ProviderState::ready) << model::tag(summary.provider);
  }
  EXPECT_EQ(snapshot.providers[2].source_label, "2.1.0 (Claude Code)");
  ASSERT_EQ(snapshot.warnings.size(), 1u);
  EXPECT_EQ(snapshot.warnings[0], "cursor: Cursor 내부 Composer 헤더 형식은 실험적으로 지원됩니다.");

  EXPECT_EQ(snapshot.privacy_note, "대화 본문은 읽지 않습니다. 공급자 소유 파일과 데이터베이스는 읽기 전용입니다.");
  auto generated = platform::parse_rfc3339_instant(snapshot.generated_at);
  ASSERT_TRUE(generated.has_value()) << snapshot.generated_at;
  EXPECT_TRUE(snapshot.generated_at.ends_with("+00:00")) << snapshot.generated_at;
  EXPECT_GE(*generated, at.now);
}

TEST(OverviewInvokeTest, OverviewAnswersEveryPieceFromTheSixStores) {
  FixtureHome home;
  const Clock at = whole_second_clock();
  test_support::write_six_stores(home, at);

  const std::string answer = invoke_ok(home, "load_workspace_overview");
  const auto overview = read_answer<model::WorkspaceOverview>(answer);

  const model::Snapshot& snapshot = overview.snapshot;
  EXPECT_EQ(snapshot.privacy_note,
            "원본은 읽기 전용입니다. 관제판은 최근 24시간의 사용자·응답 텍스트를 메모리에서 제한적으로 읽고 저장하지 "
            "않습니다.");
  std::vector<std::string> ids;
  for (const auto& session : snapshot.sessions) ids.push_back(session.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude:" + std::string(kClaudeId), "codex:" + std::string(kCodexId),
                                           "openclaw:main:oc-1", "cursor:cur-1", "grok:grok-1", "hermes:h-1"}));
  ASSERT_EQ(snapshot.warnings.size(), 1u);

  // Excerpts: masked, without Codex's own context block, Cursor's left out with a warning.
  const model::ContextIndex& context = overview.context_index;
  EXPECT_TRUE(context.ephemeral);
  EXPECT_EQ(context.window_hours, 24u);
  std::vector<std::string> projects;
  for (const auto& brief : context.projects) projects.push_back(brief.project);
  ASSERT_EQ(projects, (std::vector<std::string>{"api", "app", "site", "web"}));
  const model::ProjectContextBrief& app = context.projects[1];
  ASSERT_EQ(app.excerpts.size(), 4u);
  EXPECT_EQ(app.excerpts[0].text, "Fix the flaky test");
  EXPECT_EQ(app.excerpts[0].session_id, "codex:" + std::string(kCodexId));
  EXPECT_EQ(app.excerpts[1].text, "Fixed it.");
  EXPECT_EQ(app.excerpts[2].text, "Add a login page with [민감값 숨김]");
  EXPECT_EQ(app.excerpts[3].text, "Which provider?");
  EXPECT_EQ(context.projects[0].excerpts.size(), 2u);  // Hermes messages
  EXPECT_EQ(context.projects[2].excerpts.size(), 2u);  // Grok chunks
  EXPECT_EQ(context.projects[3].excerpts.size(), 1u);  // OpenClaw
  EXPECT_EQ(context.warnings, std::vector<std::string>{
                                  "Cursor 최근 세션 1개의 대화 본문은 안정적인 읽기 형식이 확인될 때까지 제외했습니다."});

  // The board: the source warning, then the note of the board that cannot be read; items of both
  // Kanban boards and of the four projects.
  const model::ControlBoard& board = overview.control_board;
  ASSERT_EQ(board.warnings.size(), 2u);
  EXPECT_EQ(board.warnings[0], snapshot.warnings[0]);
  EXPECT_TRUE(board.warnings[1].starts_with("Hermes Kanban · zz-broken: 보드를 읽지 못했습니다 (")) << board.warnings[1];
  std::vector<std::string> items;
  for (const auto& item : board.items) items.push_back(item.id);
  EXPECT_EQ(items, (std::vector<std::string>{"hermes-kanban:ops:o2", "hermes-kanban:default:k1", "project:/work/web",
                                             "project:/work/site", "project:/work/api", "hermes-kanban:default:k2",
                                             "project:/work/app", "hermes-kanban:ops:o1"}));
  EXPECT_EQ(board.items[1].human_gate, model::HumanGateKind::external_action);
  EXPECT_EQ(board.items[0].human_gate, model::HumanGateKind::capability);

  const model::TamselWatch& watch = overview.tamsel_watch;
  EXPECT_EQ(watch.observed_sessions, 6u);
  EXPECT_EQ(watch.needs_you_items, 2u);
  EXPECT_EQ(watch.warning_count, 3u);
  ASSERT_TRUE(watch.focus.has_value());
  EXPECT_EQ(watch.focus->work_item_id, "hermes-kanban:default:k1");
  EXPECT_EQ(watch.state, model::TamselWatchState::attention);

  // Nothing secret or injected leaves the process.
  EXPECT_EQ(answer.find("sk-proj"), std::string::npos);
  EXPECT_EQ(answer.find("environment_context"), std::string::npos);
}

}  // namespace
}  // namespace keldane
