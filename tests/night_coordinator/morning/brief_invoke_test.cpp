// The morning brief of a Claude night run through keldane-invoke, over a fixture home whose plan
// ledger, run receipt, fork transcript and Git working copy are those a real night leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include "claude_dispatch/ledger/receipt.hpp"
#include "claude_dispatch/ledger/stand_in_worker.hpp"
#include "claude_dispatch/preflight.hpp"
#include "model/json/json.hpp"
#include "model/json/value.hpp"
#include "model/morning.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "night_coordinator/worker/night_fixture.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "support/fixture_home.hpp"
#include "support/invoke.hpp"

namespace keldane::night_coordinator::morning {
namespace {

using namespace std::chrono_literals;
using model::MorningBriefVerdict;

constexpr std::string_view kKey = "kdl-claude-00e1";
constexpr std::string_view kFork = "5c1a0000-0000-4000-8000-0000000000e1";
constexpr std::string_view kRefused =
    "실행 직전 Claude 사전점검이 더 이상 통과하지 않습니다. Claude 구독 로그인 상태를 확인하지 못했습니다.";

std::filesystem::path plans_of(const test_support::FixtureHome& home) {
  return home / ".local/share/keldane/night-plans";
}

model::MorningBrief invoke_brief(const test_support::FixtureHome& home) {
  const auto result = testing::invoke_command(home.path(), "load_morning_brief", "{}");
  EXPECT_EQ(result.status.code, 0) << result.err;
  auto brief = json::read_text<model::MorningBrief>(result.out);
  EXPECT_TRUE(brief) << brief.error() << "\n" << result.out.substr(0, 2000);
  return brief.value_or(model::MorningBrief{});
}

// A night of one Claude item in `workspace`, approved at `approved`.
CoordinatorPlan claude_night(std::string plan_id, platform::WallTime approved, const std::filesystem::path& workspace) {
  auto plan = test_support::sample_plan(std::move(plan_id), approved);
  plan.state = "running";
  plan.lanes.resize(1);
  plan.lanes[0].items.resize(1);
  plan.lanes[0].items[0].approved.dispatch.draft.workspace = workspace.string();
  plan.lanes[0].items[0].approved.dispatch.preflight.idempotency_key = std::string(kKey);
  return plan;
}

// One night of one Claude item in work/web, started half an hour ago and still open in the
// coordinator's file, with no coordinator holding it. Its worker runs until ended.
class ClaudeNightHome {
 public:
  static constexpr std::string_view kPlan = "kdl-portfolio-000000000000000000e1";
  static constexpr std::string_view kRefusedPlan = "kdl-portfolio-000000000000000000e0";

  ClaudeNightHome() {
    repo_ = test_support::make_repository(home_ / "work/web");
    // The user's own work, left in the workspace before the night.
    std::ofstream(repo_ / "README") << "the user's edit\n";
    std::ofstream(repo_ / "notes.txt") << "the user's notes\n";

    auto plan = claude_night(std::string(kPlan), now_ - 1h, repo_);
    auto& item = plan.lanes[0].items[0];
    item.state = CoordinatorItemState::running;
    item.started_at = now_ - 30min;
    item.workspace_baseline = workspace_evidence::capture(repo_.string(), now_ - 30min);
    EXPECT_TRUE(ledger::claim_at(plans_of(home_), plan));

    receipt_ = claude_dispatch::ledger::ClaudeRunReceipt::accepted(
        std::string(kKey), "5c1a0000-0000-4000-8000-0000000000aa", repo_.string(),
        claude_dispatch::marker_prompt(kKey, "Overnight goal\nTidy the notes\n"), 3600, 20);
    receipt_.accepted_at = platform::format_rfc3339(now_ - 30min + 1s);
    receipt_.started_at = receipt_.accepted_at;
    receipt_.state = "running";
    worker_.sign(receipt_);
    EXPECT_TRUE(claude_dispatch::ledger::claim_receipt_at(receipts_, receipt_));
  }

  // The worker's last write: Claude Code exited `ago` and named its fork. The worker itself ends
  // only at worker_ends().
  void complete(std::chrono::seconds ago) {
    receipt_.state = "completed";
    receipt_.completed_at = platform::format_rfc3339(std::chrono::system_clock::now() - ago);
    receipt_.fork_session_id = std::string(kFork);
    receipt_.exit_code = 0;
    receipt_.result = "The notes are tidied.";
    EXPECT_TRUE(claude_dispatch::ledger::update_receipt_at(receipts_, receipt_));
  }

  // The fork's transcript: the parent's copied line, then the contract once Claude Code has written it.
  void write_transcript(bool with_contract, const std::string& after_contract = "") const {
    const std::string meta = R"({"type":"user","cwd":")" + repo_.string() + R"(","sessionId":")" + std::string(kFork) +
                             R"(","message":{"role":"user","content":)";
    std::string lines = meta + R"("Tidy the notes, please"}})" "\n";
    if (with_contract) lines += meta + json::Value(receipt_.prompt).dump() + "}}\n" + after_contract;
    home_.write(".claude/projects/-work-web/" + std::string(kFork) + ".jsonl", lines);
  }

  model::MorningBrief brief() const {
    auto brief = invoke_brief(home_);
    EXPECT_EQ(brief.items.size(), 1u);
    return brief;
  }

  // An earlier night, approved an hour before this one, whose item of the same work was refused
  // at its start because Claude was signed out.
  void add_refused_night() const {
    auto plan = claude_night(std::string(kRefusedPlan), now_ - 2h, repo_);
    plan.state = "completed";
    auto& item = plan.lanes[0].items[0];
    item.state = CoordinatorItemState::blocked;
    item.started_at = now_ - 2h;
    item.completed_at = now_ - 2h + 2s;
    item.error = std::string(kRefused);
    EXPECT_TRUE(ledger::claim_at(plans_of(home_), plan));
  }

  const test_support::FixtureHome& home() const { return home_; }

  void worker_ends() { worker_.end(); }

  const std::filesystem::path& repo() const { return repo_; }

 private:
  test_support::FixtureHome home_;
  platform::WallTime now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::filesystem::path repo_;
  std::filesystem::path receipts_ = home_ / ".local/share/keldane/night-runs/claude";
  claude_dispatch::ledger::ClaudeRunReceipt receipt_;
  test_support::StandInWorker worker_;
};

// The item of a run whose record has not settled: in progress as a running item is, never a
// failed provenance check, and its workspace evidence not yet final.
void expect_in_progress(const model::MorningBrief& brief) {
  const auto& item = brief.items.at(0);
  EXPECT_EQ(item.verdict, MorningBriefVerdict::in_progress) << item.verdict_reason;
  EXPECT_EQ(item.next_action, "완료 전까지 기다리기");
  EXPECT_FALSE(item.provenance_verified);
  EXPECT_EQ(brief.attention_count, 0u);
  EXPECT_EQ(brief.in_progress_count, 1u);
  EXPECT_EQ(brief.headline, "1개가 아직 실행 중입니다.");
  ASSERT_TRUE(item.workspace_evidence);
  EXPECT_FALSE(item.workspace_evidence->finalized) << "the run's end is not taken on an unsettled record";
}

// Claude Code writes the contract into the fork's transcript only once it has started up, and
// the receipt may say completed before the transcript is read with the key: while the worker
// runs, however long ago Claude Code ended, the item is in progress, and it is ready to review
// once the transcript shows the contract. The workspace evidence taken then tells the user's
// notes the run deleted from the user's edit it undid.
TEST(MorningBriefInvokeTest, AClaudeRunIsInProgressUntilItsTranscriptShowsTheContract) {
  ClaudeNightHome night;
  {
    SCOPED_TRACE("running, no transcript yet");
    expect_in_progress(night.brief());
  }
  night.complete(10min);
  night.write_transcript(false);
  std::filesystem::remove(night.repo() / "notes.txt");
  std::ofstream(night.repo() / "README") << "night\n";
  {
    SCOPED_TRACE("completed, the worker still running, the contract not in the transcript");
    expect_in_progress(night.brief());
  }

  night.write_transcript(true);
  const auto settled = night.brief();
  const auto& ready = settled.items.at(0);
  EXPECT_EQ(ready.verdict, MorningBriefVerdict::ready_to_review) << ready.verdict_reason;
  EXPECT_TRUE(ready.provenance_verified);
  EXPECT_EQ(settled.review_count, 1u);
  ASSERT_TRUE(ready.workspace_evidence);
  EXPECT_TRUE(ready.workspace_evidence->finalized);
  EXPECT_EQ(ready.workspace_evidence->changed_files,
            (std::vector<model::WorkspaceFileChange>{{"README", ".M", std::nullopt, "lost"},
                                                     {"notes.txt", "??", std::nullopt, "deleted"}}));
  night.worker_ends();
  EXPECT_EQ(night.brief().items.at(0).verdict, MorningBriefVerdict::ready_to_review);
}

// The run's file tools were refused as Claude Code 2.1.346 refuses them under the night's rules,
// and one line of it was too long to read: the morning counts what it can and says the rest could
// not be counted. Counted, the refusals stand beside the changed workspace as a result to review;
// uncounted, the run needs the user though its workspace changed. Either way a review settles it.
TEST(MorningBriefInvokeTest, ARunWhoseFileToolsWereRefusedNeedsTheUser) {
  const auto refused = [](const std::string& id, const std::string& tool, const std::string& path) {
    return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
           R"(","name":")" + tool + R"(","input":{"file_path":")" + path + R"("}}]}})" "\n" +
           R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"<tool_use_error>File is in a directory that is denied by your permission settings.</tool_use_error>","is_error":true,"tool_use_id":")" +
           id + R"("}]},"toolUseResult":"Error: File is in a directory that is denied by your permission settings.","permissionDecision":{"decision":"reject","source":"config","reasonType":"rule","ruleSource":"flagSettings","reasonCode":"rule:flagSettings"}})" "\n";
  };
  for (const bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "with a line too long to read" : "every line read");
    ClaudeNightHome night;
    night.complete(10min);
    std::string lines = refused("t1", "Write", night.repo().string() + "/.git/hooks/pre-commit") +
                        refused("t2", "Edit", night.repo().string() + "/.git/config") +
                        refused("t3", "Read", night.repo().string() + "/.env");
    if (flood) lines += R"({"type":"user","message":{"role":"user","content":")" + std::string(3 << 20, 'x') + "\"}}\n";
    night.write_transcript(true, lines);
    std::ofstream(night.repo() / "fix.txt") << "night\n";
    night.worker_ends();

    const auto brief = night.brief();
    const auto& shown = brief.items.at(0);
    EXPECT_EQ(shown.verdict, flood ? MorningBriefVerdict::needs_attention : MorningBriefVerdict::ready_to_review)
        << shown.verdict_reason;
    EXPECT_NE(shown.verdict_reason.find(flood ? "모두 세지 못했습니다" : "도구 호출 3개를 거부했습니다"), std::string::npos)
        << shown.verdict_reason;
    EXPECT_EQ(shown.refused_count, 3u);
    EXPECT_EQ(shown.refused_calls.at(0), "Write(" + night.repo().string() + "/.git/hooks/pre-commit)");
    EXPECT_EQ(shown.refusals_uncounted.has_value(), flood);
    EXPECT_EQ(shown.next_action, flood ? "거부된 명령과 남은 작업 확인" : "변경 내용과 검증 근거 검토");
    EXPECT_EQ(brief.attention_count + brief.review_count, 1u);
    ASSERT_TRUE(shown.workspace_evidence);
    EXPECT_EQ(shown.workspace_evidence->state, model::WorkspaceEvidenceState::changed);

    const auto marked = testing::invoke_command(
        night.home().path(), "mark_morning_item_reviewed",
        R"({"planId":")" + std::string(ClaudeNightHome::kPlan) + R"(","draftId":")" + shown.draft_id +
            R"(","evidenceFingerprint":")" + shown.evidence_fingerprint + R"("})");
    ASSERT_EQ(marked.status.code, 0) << marked.err;
    const auto after = night.brief();
    EXPECT_EQ(after.attention_count + after.review_count, 0u);
    EXPECT_EQ(after.reviewed_count, 1u);
  }
}

// A transcript that never comes to hold the contract: in progress while the worker runs, and the
// item needs the user as soon as the worker has ended, not minutes later.
TEST(MorningBriefInvokeTest, AClaudeRunWhoseTranscriptNeverShowsTheContractNeedsTheUser) {
  ClaudeNightHome night;
  night.complete(5s);
  night.write_transcript(false);
  expect_in_progress(night.brief());

  night.worker_ends();
  const auto brief = night.brief();
  const auto& shown = brief.items.at(0);
  EXPECT_EQ(shown.verdict, MorningBriefVerdict::needs_attention);
  EXPECT_EQ(shown.verdict_reason, "Keldane가 만든 계약이라는 출처를 확인하지 못했습니다.");
  EXPECT_EQ(shown.next_action, "원본 공급자 기록과 계약 식별자 확인");
  EXPECT_FALSE(shown.provenance_verified);
  EXPECT_EQ(brief.attention_count, 1u);
}

// A Claude item the coordinator is still starting, with no receipt yet: in progress for as long
// as a start and its record can take, then a missing record that needs the user.
TEST(MorningBriefInvokeTest, AClaudeItemWithoutItsReceiptYetIsInProgressUntilItsBound) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const auto& [since, verdict] : {std::pair{5s, MorningBriefVerdict::in_progress},
                                       std::pair{180s, MorningBriefVerdict::needs_attention}}) {
    SCOPED_TRACE(std::to_string(since.count()) + " s after the start");
    test_support::FixtureHome home;
    auto plan = claude_night("kdl-portfolio-000000000000000000e2", now - 1h, home / "work/web");
    plan.lanes[0].items[0].state = CoordinatorItemState::starting;
    plan.lanes[0].items[0].started_at = now - since;
    ASSERT_TRUE(ledger::claim_at(plans_of(home), plan));

    const auto brief = invoke_brief(home);
    ASSERT_EQ(brief.items.size(), 1u);
    const auto& shown = brief.items[0];
    EXPECT_EQ(shown.verdict, verdict) << shown.verdict_reason;
    EXPECT_EQ(shown.coordinator_state, "starting");
    if (verdict == MorningBriefVerdict::in_progress) {
      EXPECT_EQ(shown.verdict_reason, "시작 직후라 공급자 실행 기록이 아직 나타나지 않았습니다.");
      EXPECT_EQ(brief.headline, "1개가 아직 실행 중입니다.");
    } else {
      EXPECT_EQ(shown.verdict_reason, "coordinator 상태와 대응하는 공급자 실행 기록을 찾지 못했습니다.");
      EXPECT_EQ(brief.headline, "1개는 먼저 판단이 필요합니다.");
    }
  }
}

// The same work refused at an earlier night's start, then run by a later night: the earlier item
// still says what happened, but the morning counts only the run that speaks for the work now.
TEST(MorningBriefInvokeTest, ARefusedNightStopsNeedingTheUserOnceALaterNightRanTheWork) {
  ClaudeNightHome night;
  night.add_refused_night();

  const auto brief = invoke_brief(night.home());
  ASSERT_EQ(brief.items.size(), 2u);
  EXPECT_EQ(brief.plan_id, std::string(ClaudeNightHome::kPlan));
  EXPECT_EQ(brief.attention_count, 0u);
  EXPECT_EQ(brief.in_progress_count, 1u);
  EXPECT_EQ(brief.headline, "1개가 아직 실행 중입니다.");
  EXPECT_EQ(brief.items[0].plan_id, ClaudeNightHome::kPlan);
  EXPECT_EQ(brief.items[0].superseded_by, std::nullopt);
  const auto& refused = brief.items[1];
  EXPECT_EQ(refused.plan_id, ClaudeNightHome::kRefusedPlan);
  EXPECT_EQ(refused.verdict, MorningBriefVerdict::needs_attention);
  EXPECT_EQ(refused.verdict_reason, "공급자 실행 전후 점검에서 차단되어 사람의 판단이 필요합니다.");
  EXPECT_EQ(refused.error, std::string(kRefused));
  EXPECT_EQ(refused.superseded_by, std::string(ClaudeNightHome::kPlan));
  EXPECT_EQ(refused.next_action, "이후 밤에 다시 실행한 같은 작업의 결과 확인");
  EXPECT_FALSE(refused.inspectable) << "it has no record to inspect";
}

// A Codex turn started from a board card, outside any night, in the user's thread: its night
// prompt under the card's contract key, and how it ended.
struct CodexCardTurn {
  std::string thread;
  std::filesystem::path workspace;
  std::string turn;
  std::string key;
  std::string goal;
  platform::WallTime submitted;
  bool fails;
};

// Each turn's rollout, and the Codex index that lists the threads.
void write_codex_card_turns(const test_support::FixtureHome& home, const std::vector<CodexCardTurn>& turns) {
  std::string rows;
  for (const auto& each : turns) {
    const auto submitted = platform::format_rfc3339(each.submitted, platform::UtcMark::LetterZ);
    const auto ended = platform::format_rfc3339(each.submitted + 1h, platform::UtcMark::LetterZ);
    const auto event = [](const std::string& at, const std::string& payload) {
      return R"({"timestamp":")" + at + R"(","type":"event_msg","payload":)" + payload + "}\n";
    };
    const std::string error = each.fails ? R"(,"error":{"message":"The loopback model refused this request."})" : "";
    const auto rollout = home.write(
        ".codex/sessions/2026/12/15/rollout-" + each.turn + ".jsonl",
        event(submitted, R"({"type":"task_started","turn_id":")" + each.turn + "\"}") +
            event(submitted, R"({"type":"user_message","client_id":")" + each.key + R"(","message":)" +
                                 json::Value("Overnight goal\n" + each.goal + "\n\nVerification\nretry").dump() + "}") +
            (each.fails ? std::string() : event(ended, R"({"type":"agent_message","message":"Done."})")) +
            event(ended, R"({"type":"task_complete","turn_id":")" + each.turn + "\"" + error + "}"));
    rows += "INSERT INTO threads VALUES ('" + each.thread + "','" + rollout.string() + "','" + each.workspace.string() +
            "','" + each.workspace.filename().string() + "',0, strftime('%s','now'));";
  }
  test_support::run_sql(home / ".codex/state_5.sqlite",
                        "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, archived INTEGER,"
                        " updated_at INTEGER);" +
                            rows);
}

// A Codex night whose item failed at its start; the user then approved the retry card on its own,
// and its turn in the same thread ended, well or with the model's error. Read through
// keldane-invoke as the window reads it: the card's run is an item of the morning; one that ended
// well answers the old item, one that failed answers nothing and needs the user itself; a needs-you
// item can be marked reviewed.
TEST(MorningBriefInvokeTest, ACardsRetryIsAnItemAndOnlyOneThatEndedWellAnswersTheOldItem) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the retry failed" : "the retry ended well");
    test_support::FixtureHome home;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    constexpr std::string_view kThread = "019b0000-0000-7000-8000-00000000c0de";
    constexpr std::string_view kNight = "kdl-portfolio-000000000000000000c1";
    const std::filesystem::path workspace = test_support::make_repository(home / "work/api");

    auto plan = test_support::sample_plan(std::string(kNight), now - 30h);
    plan.state = "completed";
    plan.lanes.resize(2);
    for (auto& item : plan.lanes[0].items) item.state = CoordinatorItemState::skipped_deadline;
    auto& failed = plan.lanes[1].items[0];
    auto& draft = failed.approved.dispatch.draft;
    draft.run_mode = model::RunMode::resume_existing;
    draft.native_session_id = std::string(kThread);
    draft.workspace = workspace.string();
    failed.state = CoordinatorItemState::blocked;
    failed.started_at = now - 30h;
    failed.completed_at = now - 30h + 2s;
    failed.error = "실행 직전 Codex 사전점검이 더 이상 통과하지 않습니다.";
    ASSERT_TRUE(ledger::claim_at(plans_of(home), plan));

    // The retry card's turn, the next evening, in the thread the night would have continued.
    write_codex_card_turns(home, {{std::string(kThread), workspace, "turn-retry", "kdl-codex-00000000000000000000aaaa",
                                   "Finish c", now - 6h, fails}});

    const auto brief = invoke_brief(home);
    ASSERT_EQ(brief.items.size(), 4u) << "the night's three and the card's run";
    const model::MorningBriefItem* old = nullptr;
    const model::MorningBriefItem* skipped = nullptr;
    const model::MorningBriefItem* card = nullptr;
    for (const auto& item : brief.items) {
      (item.draft_id == "c" ? old : item.draft_id.starts_with(kCardDraftPrefix) ? card : skipped) = &item;
    }
    ASSERT_TRUE(old && skipped && card);
    EXPECT_EQ(old->verdict, MorningBriefVerdict::needs_attention) << "what happened stays";
    EXPECT_EQ(card->task_id, "turn-retry");
    EXPECT_EQ(card->plan_id, kNight);
    if (fails) {
      EXPECT_EQ(old->superseded_by, std::nullopt);
      EXPECT_EQ(card->verdict, MorningBriefVerdict::needs_attention) << card->verdict_reason;
      EXPECT_EQ(card->error, "The loopback model refused this request.");
      EXPECT_EQ(brief.attention_count, 4u) << "the two skipped items, the old one and the failed retry";
    } else {
      EXPECT_EQ(old->superseded_by, "turn-retry");
      EXPECT_EQ(old->superseded_kind, model::SupersededKind::later_run);
      EXPECT_EQ(old->next_action, "이후 카드에서 다시 실행해 잘 끝난 같은 작업의 결과 확인");
      EXPECT_EQ(card->verdict, MorningBriefVerdict::ready_to_review) << card->verdict_reason;
      EXPECT_EQ(brief.attention_count, 2u) << "only the two skipped items";
    }

    const auto* marking = fails ? card : skipped;
    const auto marked = testing::invoke_command(
        home.path(), "mark_morning_item_reviewed",
        R"({"planId":")" + std::string(kNight) + R"(","draftId":")" + marking->draft_id +
            R"(","evidenceFingerprint":")" + marking->evidence_fingerprint + R"("})");
    ASSERT_EQ(marked.status.code, 0) << marked.err;
    const auto after = json::read_text<model::MorningBrief>(marked.out);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->attention_count, fails ? 3u : 1u);
    EXPECT_EQ(after->reviewed_count, 1u);
    EXPECT_EQ(invoke_brief(home).attention_count, fails ? 3u : 1u) << "the review is kept";
  }
}

// Two card runs, one that failed and one that ended well, then a night of other work approved
// after them. Through keldane-invoke as the window asks it: "Mark reviewed" on either card item
// keeps both in the morning, the marked one reviewed and reopenable; reopening takes back only its
// own review.
TEST(MorningBriefInvokeTest, EachCardItemOfAnEarlierRunIsReviewedAndReopenedOnItsOwn) {
  test_support::FixtureHome home;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  constexpr std::string_view kNight = "kdl-portfolio-000000000000000000c2";
  const auto api = test_support::make_repository(home / "work/api");
  const auto web = test_support::make_repository(home / "work/web");
  write_codex_card_turns(home, {{"019b0000-0000-7000-8000-00000000c0a1", api, "turn-api",
                                 "kdl-codex-00000000000000000000a0a1", "Fix the api tests", now - 8h, true},
                                {"019b0000-0000-7000-8000-00000000c0b1", web, "turn-web",
                                 "kdl-codex-00000000000000000000b0b1", "Fix the web form", now - 7h, false}});
  auto night = test_support::sample_plan(std::string(kNight), now - 2h);
  night.state = "completed";
  for (auto& lane : night.lanes) {
    for (auto& item : lane.items) item.state = CoordinatorItemState::skipped_deadline;
  }
  ASSERT_TRUE(ledger::claim_at(plans_of(home), night));
  const std::string kApi = std::string(kCardDraftPrefix) + "turn-api";
  const std::string kWeb = std::string(kCardDraftPrefix) + "turn-web";

  // Each card item as the morning shows it: reviewed, open, or not shown.
  using Shown = std::map<std::string, std::string>;
  const auto shown = [&](const model::MorningBrief& brief) {
    Shown out{{kApi, "not shown"}, {kWeb, "not shown"}};
    for (const auto& item : brief.items) {
      if (!out.contains(item.draft_id)) continue;
      out[item.draft_id] = item.review_state == model::MorningReviewState::reviewed ? "reviewed" : "open";
      EXPECT_EQ(item.plan_id, kNight) << item.draft_id << " is reviewed with the latest night";
    }
    return out;
  };
  const auto change = [&](std::string_view command, const std::string& draft_id) {
    std::string args = R"({"planId":")" + std::string(kNight) + R"(","draftId":")" + draft_id + "\"";
    if (command == "mark_morning_item_reviewed") {
      const auto brief = invoke_brief(home);
      const auto item = std::ranges::find(brief.items, draft_id, &model::MorningBriefItem::draft_id);
      if (item == brief.items.end()) return Shown{{draft_id, "not shown to mark"}};
      args += R"(,"evidenceFingerprint":")" + item->evidence_fingerprint + "\"";
    }
    const auto result = testing::invoke_command(home.path(), std::string(command), args + "}");
    EXPECT_EQ(result.status.code, 0) << command << " " << draft_id << ": " << result.err;
    const auto answered = json::read_text<model::MorningBrief>(result.out);
    EXPECT_TRUE(answered) << answered.error();
    EXPECT_EQ(shown(answered.value_or(model::MorningBrief{})), shown(invoke_brief(home)))
        << "the answer and the next reading agree";
    return shown(answered.value_or(model::MorningBrief{}));
  };

  const Shown none_reviewed{{kApi, "open"}, {kWeb, "open"}};
  EXPECT_EQ(shown(invoke_brief(home)), none_reviewed);
  for (const auto& [marked, other] : {std::pair{kApi, kWeb}, std::pair{kWeb, kApi}}) {
    SCOPED_TRACE(marked);
    EXPECT_EQ(change("mark_morning_item_reviewed", marked), (Shown{{marked, "reviewed"}, {other, "open"}}));
    EXPECT_EQ(change("reopen_morning_item", marked), none_reviewed);
  }
}

// Names and contents of what lies below `folder`, a link shown as where it points.
std::map<std::string, std::string> contents_of(const std::filesystem::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const auto name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      contents[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      contents[name] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      contents[name] = "folder";
    }
  }
  return contents;
}

// With the review ledger's folder, or the Git settings records', a link to a place elsewhere,
// "Mark reviewed" is refused naming the link: nothing is written or removed where it points, nothing
// of the data folder changes, and the item stays unreviewed.
TEST(MorningBriefInvokeTest, MarkingReviewedWritesNothingThroughALinkInTheDataFolder) {
  for (const std::string_view folder : {"morning-reviews", "git-settings"}) {
    SCOPED_TRACE(folder);
    ClaudeNightHome night;
    night.complete(10min);
    night.write_transcript(true);
    std::ofstream(night.repo() / "fix.txt") << "night\n";
    night.worker_ends();
    const auto data = night.home() / ".local/share/keldane";
    // The brief has been read once, so the records it keeps are in place; they are moved where
    // the link will point, with a record of this name there already.
    night.brief();
    const auto link = data / folder;
    const auto elsewhere = night.home() / "elsewhere";
    if (std::filesystem::exists(link)) {
      std::filesystem::rename(link, elsewhere);
    } else {
      std::filesystem::create_directories(elsewhere);
    }
    std::ofstream(elsewhere / (std::string(ClaudeNightHome::kPlan) + ".json")) << "{}";
    std::filesystem::create_directory_symlink(elsewhere, link);
    const auto target_before = contents_of(elsewhere);
    auto data_before = contents_of(data);

    const auto before = night.brief();
    const auto& item = before.items.at(0);
    const auto marked = testing::invoke_command(
        night.home().path(), "mark_morning_item_reviewed",
        R"({"planId":")" + std::string(ClaudeNightHome::kPlan) + R"(","draftId":")" + item.draft_id +
            R"(","evidenceFingerprint":")" + item.evidence_fingerprint + R"("})");
    EXPECT_NE(marked.status.code, 0);
    EXPECT_NE(marked.err.find("데이터 폴더 안의 링크는 따라가지 않습니다: " + link.string()), std::string::npos)
        << marked.err;
    EXPECT_EQ(contents_of(elsewhere), target_before);
    auto data_after = contents_of(data);
    if (folder == "git-settings") {
      // The review is written before the settings are taken, and taken back when they are refused:
      // what it says is checked below, not its bytes.
      std::erase_if(data_after, [](const auto& entry) { return entry.first.starts_with("morning-reviews"); });
      std::erase_if(data_before, [](const auto& entry) { return entry.first.starts_with("morning-reviews"); });
    }
    EXPECT_EQ(data_after, data_before);
    const auto after = night.brief();
    EXPECT_EQ(after.reviewed_count, 0u);
    EXPECT_EQ(after.items.at(0).verdict, item.verdict);
  }
}

}  // namespace
}  // namespace keldane::night_coordinator::morning
