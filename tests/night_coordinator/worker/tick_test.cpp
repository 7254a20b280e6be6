#include "night_coordinator/worker/tick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "claude_dispatch/worker/night_request.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "night_coordinator/worker/night_fixture.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"

namespace keldane::night_coordinator::worker {
namespace {

using namespace std::chrono_literals;
using State = CoordinatorItemState;
using test_support::instant;

constexpr auto kApproved = "2026-12-14T22:00:00Z";

class NightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_data_home(dir_.path() / "data");
    w1_ = test_support::make_repository(dir_.path() / "w1");
    w2_ = test_support::make_repository(dir_.path() / "w2");
    w3_ = test_support::make_repository(dir_.path() / "w3");
    night_.clock.set_wall(instant(kApproved));
  }

  CoordinatorItem item(const std::string& id, double start, double budget, model::Provider surface,
                       const std::string& workspace) {
    auto made = test_support::pending_item(id, start, budget, surface);
    made.approved.dispatch.draft.workspace = workspace;
    night_.route("route-" + id, surface);
    return made;
  }

  // Ticks at `offset` after the approval and reads the plan back from its file.
  CoordinatorPlan tick_at(CoordinatorPlan& plan, std::chrono::nanoseconds offset) {
    const auto at = instant(kApproved) + offset;
    night_.clock.set_wall(at);
    const auto services = night_.services();
    auto outcomes = tick(plan, at, services);
    EXPECT_TRUE(outcomes) << (outcomes ? "" : outcomes.error());
    auto stored = ledger::load(plan.idempotency_key);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
    EXPECT_EQ(*stored, plan) << "the file holds what the coordinator holds";
    return *stored;
  }

  static const CoordinatorItem& at(const CoordinatorPlan& plan, std::size_t lane, std::size_t index) {
    return plan.lanes[lane].items[index];
  }

  // What the route's record says of item "a": nullptr nothing, "!" a store that cannot be read.
  void record_a_as(const char* status) {
    if (status && std::string_view(status) == "!") night_.unreadable_records.insert("kdl-test-a");
    else if (status) night_.record_status["kdl-test-a"] = status;
  }

  // Case `n` of a table: one api-credits lane of the Codex items "a" and then "b" in w1, claimed.
  CoordinatorPlan claimed_codex_lane(char table, int n) {
    const std::string id = "kdl-portfolio-" + std::string(18, '0') + table + std::to_string(n);
    auto plan = test_support::sample_plan(id, instant(kApproved), 8);
    plan.lanes.resize(1);
    plan.lanes[0].capacity_pool = model::CapacityPool::api_credits;
    plan.lanes[0].items = {item("a", 0, 2, model::Provider::codex, w1_), item("b", 0, 1, model::Provider::codex, w1_)};
    EXPECT_TRUE(ledger::claim(plan));
    return plan;
  }

  keldane::testing::TempDir dir_;
  std::string w1_, w2_, w3_;
  test_support::FakeNight night_;
};

// Three lanes through a whole night: a capacity wait, a wait for an outside session with its
// retry time, a deferred item waiting for approved work in its workspace, an item that overruns
// its budget and halts its lane, and the deadline reached while a lane still has work.
TEST_F(NightTest, ASimulatedNight) {
  auto plan = test_support::sample_plan("kdl-portfolio-00000000000000000001", instant(kApproved), 8);
  plan.state = "running";
  plan.lanes.clear();
  plan.lanes.push_back({model::CapacityPool::claude_subscription,
                        {item("a", 0, 2, model::Provider::claude, w1_), item("b", 2, 3, model::Provider::claude, w1_),
                         item("b2", 7.5, 0.5, model::Provider::claude, w1_)}});
  plan.lanes.push_back({model::CapacityPool::codex_subscription,
                        {item("c", 0, 1, model::Provider::codex, w2_), item("d", 1.5, 1, model::Provider::codex, w1_),
                         item("d2", 7.75, 0.25, model::Provider::codex, w1_)}});
  plan.lanes.push_back({model::CapacityPool::api_credits,
                        {item("e", 0, 1, model::Provider::hermes, w3_), item("f", 1, 1, model::Provider::hermes, w3_)}});
  ASSERT_TRUE(ledger::claim(plan));
  night_.used_percent[model::Provider::codex] = 99.6;
  night_.receipt_state["e"] = model::DispatchReceiptState::queued;

  // Start: a and e start; the Codex lane waits five minutes for capacity.
  auto file = tick_at(plan, 0s);
  EXPECT_EQ(at(file, 0, 0).state, State::running);
  EXPECT_TRUE(at(file, 0, 0).workspace_baseline);
  EXPECT_EQ(at(file, 0, 0).started_at, instant(kApproved));
  EXPECT_EQ(at(file, 2, 0).state, State::running) << "a queued receipt is a running item";
  const auto& c = at(file, 1, 0);
  EXPECT_EQ(c.state, State::pending);
  EXPECT_EQ(c.waiting_kind, CoordinatorWaitKind::capacity);
  EXPECT_EQ(c.waiting_retry_at, instant(kApproved) + 300s);
  EXPECT_EQ(c.waiting_reason, "Codex 구독의 5h 창에 0.4%만 남았습니다. 승인한 마감은 늘리지 않고 사용량 회복을 다시 확인합니다.");
  EXPECT_EQ(night_.started, (std::vector<std::string>{"a", "e"}));
  night_.record_status["kdl-test-a"] = "running";
  night_.record_status["kdl-test-e"] = "running";

  // Capacity is back, but the item is not rechecked before its retry time.
  night_.used_percent[model::Provider::codex] = 10;
  file = tick_at(plan, 60s);
  EXPECT_EQ(at(file, 1, 0).waiting_kind, CoordinatorWaitKind::capacity);
  EXPECT_EQ(night_.started.size(), 2u);

  // At the retry time an outside session is live in c's workspace: a workspace wait of a minute.
  night_.live_keys = {*workspace_identity::key(w2_)};
  file = tick_at(plan, 300s);
  EXPECT_EQ(at(file, 1, 0).waiting_kind, CoordinatorWaitKind::workspace);
  EXPECT_EQ(at(file, 1, 0).waiting_retry_at, instant(kApproved) + 360s);
  EXPECT_EQ(at(file, 1, 0).waiting_reason, "같은 실제 작업공간에서 외부 세션이 실행 중이라 종료 신호를 기다립니다.");
  night_.live_keys.clear();
  file = tick_at(plan, 330s);
  EXPECT_EQ(at(file, 1, 0).state, State::pending);
  file = tick_at(plan, 360s);
  EXPECT_EQ(at(file, 1, 0).state, State::running);
  EXPECT_FALSE(at(file, 1, 0).waiting_reason) << "a start clears the wait";
  night_.record_status["kdl-test-c"] = "running";

  // c finishes, with its Git evidence after the run.
  std::ofstream(std::filesystem::path(w2_) / "fix.txt") << "done\n";
  night_.record_status["kdl-test-c"] = "done";
  file = tick_at(plan, 1h);
  EXPECT_EQ(at(file, 1, 0).state, State::completed);
  EXPECT_EQ(at(file, 1, 0).completed_at, instant(kApproved) + 1h);
  ASSERT_TRUE(at(file, 1, 0).workspace_final);

  // e overruns its budget by half an hour: uncertain, and f is never started. The deferred d
  // is due but a still works in the same working copy.
  file = tick_at(plan, 90min);
  EXPECT_EQ(at(file, 2, 0).state, State::uncertain);
  EXPECT_EQ(at(file, 2, 1).state, State::skipped_uncertain);
  EXPECT_EQ(at(file, 2, 1).error, "앞 작업의 공급자 시작·종료 증거가 불확실해 이 lane의 후속 작업을 시작하지 않음");
  EXPECT_EQ(at(file, 1, 1).state, State::pending);
  EXPECT_EQ(at(file, 1, 1).waiting_kind, CoordinatorWaitKind::workspace);
  EXPECT_FALSE(at(file, 1, 1).waiting_retry_at);
  EXPECT_EQ(at(file, 1, 1).waiting_reason,
            "같은 실제 작업공간에서 다른 승인 작업이 실행 중이라 공급자 종료 근거를 기다립니다.");

  // a ends; b's start ends at once (completed), so d takes the working copy in the same tick.
  night_.record_status["kdl-test-a"] = "done";
  night_.receipt_state["b"] = model::DispatchReceiptState::completed;
  file = tick_at(plan, 2h);
  EXPECT_EQ(at(file, 0, 0).state, State::completed);
  EXPECT_EQ(at(file, 0, 1).state, State::completed);
  EXPECT_TRUE(at(file, 0, 1).workspace_final) << "a receipt that completes gets its final snapshot at once";
  EXPECT_EQ(at(file, 1, 1).state, State::running);
  night_.record_status["kdl-test-d"] = "done";
  file = tick_at(plan, 150min);
  EXPECT_EQ(at(file, 1, 1).state, State::completed);

  // b2 starts at its time and runs past the deadline; d2 waits for it and never gets its turn.
  file = tick_at(plan, 450min);
  EXPECT_EQ(at(file, 0, 2).state, State::running);
  night_.record_status["kdl-test-b2"] = "running";
  file = tick_at(plan, 465min);
  EXPECT_EQ(at(file, 1, 2).waiting_kind, CoordinatorWaitKind::workspace);
  file = tick_at(plan, 8h);
  EXPECT_EQ(at(file, 1, 2).state, State::skipped_deadline);
  EXPECT_EQ(at(file, 1, 2).error, "승인된 수면 마감 안에 전체 시간 예산이 남지 않아 시작하지 않음");
  EXPECT_FALSE(at(file, 1, 2).waiting_reason);
  EXPECT_EQ(at(file, 0, 2).state, State::running) << "a run past the deadline is still followed";
  night_.record_status["kdl-test-b2"] = "done";
  file = tick_at(plan, 8h + 15min);
  EXPECT_EQ(at(file, 0, 2).state, State::completed);

  EXPECT_EQ(night_.started, (std::vector<std::string>{"a", "e", "c", "b", "d", "b2"})) << "each started once";

  // The morning brief of this night, from the same routes' records and the Git evidence kept.
  const auto records = night_.run_records();
  const auto morning = instant(kApproved) + 9h;
  const auto shown = [](const model::MorningBrief& brief, const std::string& draft_id) {
    const auto found = std::ranges::find(brief.items, draft_id, &model::MorningBriefItem::draft_id);
    EXPECT_NE(found, brief.items.end()) << draft_id;
    return found == brief.items.end() ? model::MorningBriefItem{} : *found;
  };
  const auto brief = morning::load(records, morning);
  ASSERT_TRUE(brief) << brief.error();
  const auto again = morning::load(records, morning).value();
  ASSERT_EQ(again.items.size(), brief->items.size());
  std::map<std::string, model::MorningBriefVerdict> verdicts;
  for (std::size_t n = 0; n < brief->items.size(); ++n) {
    const auto& each = brief->items[n];
    verdicts[each.draft_id] = each.verdict;
    EXPECT_EQ(each.evidence_fingerprint.size(), 64u) << each.draft_id;
    EXPECT_EQ(each.evidence_fingerprint, again.items[n].evidence_fingerprint) << each.draft_id << " is stable";
    EXPECT_EQ(each.review_state, model::MorningReviewState::unreviewed) << each.draft_id;
  }
  using Verdict = model::MorningBriefVerdict;
  EXPECT_EQ(verdicts, (std::map<std::string, Verdict>{{"a", Verdict::ready_to_review}, {"b", Verdict::needs_attention},
                                                      {"b2", Verdict::ready_to_review}, {"c", Verdict::ready_to_review},
                                                      {"d", Verdict::ready_to_review}, {"d2", Verdict::needs_attention},
                                                      {"e", Verdict::in_progress}, {"f", Verdict::needs_attention}}));
  EXPECT_EQ(verdicts.at("e"), Verdict::in_progress) << "the route's record outweighs the coordinator's uncertainty";
  EXPECT_EQ(shown(*brief, "b").verdict_reason, "coordinator 상태와 대응하는 공급자 실행 기록을 찾지 못했습니다.")
      << "a start that completed at once left no record";
  EXPECT_EQ(brief->attention_count, 3u);
  EXPECT_EQ(brief->review_count, 4u);
  EXPECT_EQ(brief->in_progress_count, 1u);
  EXPECT_EQ(brief->not_started_count, 0u);
  EXPECT_EQ(brief->reviewed_count, 0u);

  // c is reviewed. A commit made after the night leaves the evidence the night kept as it was;
  // a final snapshot taken again over that commit is other evidence, and the review no longer holds.
  const auto reviewed = morning::mark_reviewed(records, plan.idempotency_key, "c", shown(*brief, "c").evidence_fingerprint,
                                               morning);
  ASSERT_TRUE(reviewed) << reviewed.error();
  EXPECT_EQ(shown(*reviewed, "c").review_state, model::MorningReviewState::reviewed);
  EXPECT_EQ(reviewed->reviewed_count, 1u);
  test_support::git(w2_, {"add", "fix.txt"});
  test_support::git(w2_, {"commit", "-q", "-m", "after the night"});
  EXPECT_EQ(shown(morning::load(records, morning).value(), "c").review_state, model::MorningReviewState::reviewed);

  auto stored = *ledger::load(plan.idempotency_key);
  auto& settled = stored.lanes[1].items[0];
  const auto earlier_final = settled.workspace_final;
  settled.workspace_final = workspace_evidence::capture_after(w2_, *settled.workspace_baseline, morning);
  ASSERT_NE(settled.workspace_final, earlier_final);
  ASSERT_TRUE(ledger::update(stored));
  const auto changed = morning::load(records, morning).value();
  EXPECT_EQ(shown(changed, "c").review_state, model::MorningReviewState::evidence_changed);
  EXPECT_EQ(shown(changed, "c").reviewed_at, std::nullopt);
  EXPECT_EQ(changed.review_count, brief->review_count) << "c waits for review again";
  EXPECT_EQ(changed.reviewed_count, 0u);
  const auto reopened = morning::reopen(records, plan.idempotency_key, "c", morning);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(shown(*reopened, "c").review_state, model::MorningReviewState::unreviewed);
}

TEST_F(NightTest, RecordsSettleStartedItems) {
  struct Case {
    const char* status;  // nullptr: no record; "!": unreadable
    std::chrono::seconds after;
    State expected;
    const char* error;
  };
  const Case cases[] = {
      {"done", 60s, State::completed, nullptr},
      {"blocked", 60s, State::blocked, "the run hit a wall"},
      {"ready", 60s, State::running, nullptr},
      {"lost", 60s, State::uncertain, "공급자 원장의 상태를 해석하지 못해 lane을 중단"},
      {nullptr, 119s, State::starting, nullptr},
      {nullptr, 120s, State::uncertain, "공급자 원장에서 정확한 시작 증거를 찾지 못해 자동 재시도하지 않음"},
      {"!", 119s, State::starting, nullptr},
      {"!", 120s, State::uncertain, "공급자 원장의 정확한 실행 증거를 읽지 못해 자동 재시도하지 않음: store is locked"},
  };
  int n = 0;
  for (const auto& each : cases) {
    night_.reset();
    const std::string id = "kdl-portfolio-" + std::string(19, '0') + std::to_string(n++);
    auto plan = test_support::sample_plan(id, instant(kApproved), 8);
    plan.lanes.resize(1);
    plan.lanes[0].items = {item("a", 0, 2, model::Provider::claude, w1_), item("b", 3, 2, model::Provider::claude, w1_)};
    plan.lanes[0].items[0].state = State::starting;
    plan.lanes[0].items[0].started_at = instant(kApproved);
    ASSERT_TRUE(ledger::claim(plan));
    record_a_as(each.status);
    night_.began["kdl-test-a"] = instant(kApproved);  // the run its own start made
    const auto file = tick_at(plan, each.after);
    EXPECT_EQ(at(file, 0, 0).state, each.expected) << (each.status ? each.status : "none") << " " << each.after;
    EXPECT_EQ(at(file, 0, 0).error, each.error ? std::optional<std::string>(each.error) : std::nullopt);
    EXPECT_TRUE(night_.started.empty()) << "a started item is never started again";
    const bool halted = each.expected == State::uncertain;
    EXPECT_EQ(at(file, 0, 1).state, halted ? State::skipped_uncertain : State::pending);
  }
}

// An open item whose plan file lost its start time runs on while a run of it may still be at work:
// no start passes the deadline with its budget. Past the deadline and its graces, it reads uncertain
// and halts its lane, never in progress for ever.
TEST_F(NightTest, AnOpenItemWithoutItsStartTimeEndsPastTheDeadline) {
  struct Case {
    State state;
    const char* status;  // the route's record of it; nullptr: none
    std::chrono::minutes after;
    State expected;
  };
  const Case cases[] = {
      {State::running, "running", 8h + 34min, State::running},
      {State::running, "running", 8h + 35min, State::uncertain},
      {State::starting, nullptr, 8h + 34min, State::starting},
      {State::starting, nullptr, 8h + 35min, State::uncertain},
  };
  int n = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(n);
    night_.reset();
    const std::string id = "kdl-portfolio-" + std::string(18, '0') + "e" + std::to_string(n++);
    auto plan = test_support::sample_plan(id, instant(kApproved), 8);
    plan.lanes.resize(1);
    plan.lanes[0].items = {item("a", 0, 2, model::Provider::claude, w1_), item("b", 3, 2, model::Provider::claude, w1_)};
    plan.lanes[0].items[0].state = each.state;
    plan.lanes[0].items[0].started_at.reset();
    ASSERT_TRUE(ledger::claim(plan));
    record_a_as(each.status);
    const auto file = tick_at(plan, each.after);
    EXPECT_EQ(at(file, 0, 0).state, each.expected);
    if (each.expected == State::uncertain) {
      EXPECT_EQ(at(file, 0, 0).error, "시작 시각 기록이 없는 실행 항목이 승인된 마감에 30분을 더한 시각이 지나도 공급자 "
                                      "종료 근거가 없어 자동으로 기다리지 않음");
      EXPECT_EQ(at(file, 0, 1).state, State::skipped_uncertain);
    }
    EXPECT_TRUE(night_.started.empty());
  }
}

TEST_F(NightTest, BudgetAgainstTheDeadline) {
  // The last item's budget ends exactly at the deadline.
  auto plan = test_support::sample_plan("kdl-portfolio-00000000000000000002", instant(kApproved), 8);
  plan.lanes.resize(1);
  plan.lanes[0].items = {item("a", 6, 2, model::Provider::claude, w1_)};
  ASSERT_TRUE(ledger::claim(plan));
  auto copy = plan;
  auto file = tick_at(copy, 6h + 4min);
  EXPECT_EQ(at(file, 0, 0).state, State::running) << "a few ticks late keeps the budget checked from its time";

  plan.idempotency_key = "kdl-portfolio-00000000000000000003";
  ASSERT_TRUE(ledger::claim(plan));
  file = tick_at(plan, 6h + 1h);
  EXPECT_EQ(at(file, 0, 0).state, State::skipped_deadline);
  EXPECT_EQ(at(file, 0, 0).error, "남은 수면 시간보다 승인된 작업 시간 예산이 커서 시작하지 않음");
  EXPECT_EQ(night_.started.size(), 1u);

  // Long after its planned time, a budget ending exactly at the deadline still starts; one
  // millisecond later it does not.
  for (const auto late : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1ms)}) {
    night_.reset();
    auto exact = test_support::sample_plan(late == 0ns ? "kdl-portfolio-00000000000000000007"
                                                       : "kdl-portfolio-00000000000000000008",
                                           instant(kApproved), 8);
    exact.lanes.resize(1);
    exact.lanes[0].items = {item("e", 0, 2, model::Provider::claude, w1_)};
    ASSERT_TRUE(ledger::claim(exact));
    file = tick_at(exact, 6h + late);
    EXPECT_EQ(at(file, 0, 0).state, late == 0ns ? State::running : State::skipped_deadline) << late.count();
    EXPECT_EQ(night_.started.size(), late == 0ns ? 1u : 0u);
  }
}

TEST_F(NightTest, StartsThatCannotHappen) {
  auto plan = test_support::sample_plan("kdl-portfolio-00000000000000000004", instant(kApproved), 8);
  plan.lanes.clear();
  plan.lanes.push_back({model::CapacityPool::unknown,
                        {item("g", 0, 1, model::Provider::grok, w1_), item("h", 0, 1, model::Provider::grok, w1_)}});
  plan.lanes.push_back({model::CapacityPool::api_credits, {item("x", 0, 1, model::Provider::codex, w2_)}});
  plan.lanes.push_back({model::CapacityPool::api_credits, {item("y", 0, 1, model::Provider::claude, w3_)}});
  const auto w4 = test_support::make_repository(dir_.path() / "w4");
  plan.lanes.push_back({model::CapacityPool::api_credits, {item("z", 0, 1, model::Provider::claude, w4)}});
  night_.routes.erase(std::remove_if(night_.routes.begin(), night_.routes.end(),
                                     [](const auto& route) { return route.id == "route-x"; }),
                      night_.routes.end());
  night_.start_error["y"] = "the worker died after starting";
  night_.record_status["kdl-test-y"] = "running";
  night_.start_error["z"] = "the worker's reply was lost";
  night_.unreadable_records.insert("kdl-test-z");
  ASSERT_TRUE(ledger::claim(plan));
  auto file = tick_at(plan, 0s);
  EXPECT_EQ(at(file, 0, 0).state, State::blocked);
  EXPECT_EQ(at(file, 0, 0).error, "grok 실행 어댑터는 승인된 밤 계획을 지원하지 않습니다.");
  EXPECT_EQ(at(file, 1, 0).error, "승인한 codex 실행 경로를 더 이상 찾지 못했습니다.");
  EXPECT_EQ(at(file, 2, 0).state, State::uncertain) << "a failed start whose run exists is not 'never started'";
  EXPECT_EQ(at(file, 3, 0).state, State::uncertain) << "nor is one whose record cannot be read";
  EXPECT_EQ(at(file, 3, 0).error, "the worker's reply was lost");
  EXPECT_EQ(night_.started, (std::vector<std::string>{"y", "z"}));
  file = tick_at(plan, 15s);
  EXPECT_EQ(at(file, 0, 1).state, State::blocked) << "a blocked item does not halt its lane";
}

// A start left uncertain is looked at again at every tick. It settles once its own run's record
// says the run ended (a run that began after the start stopped waiting included), or once no run
// of it is on record and nothing it launched is at work; it stays uncertain while anything of it
// may be at work or its record cannot be read. It is never started again.
TEST_F(NightTest, AnUncertainStartSettlesOnceNothingOfItIsAtWork) {
  struct Case {
    const char* name;
    const char* status;  // nullptr: no record; "!": the route's store cannot be read
    const char* launched_gone;  // why nothing the start launched is at work; nullptr: something is
    std::chrono::seconds run_began;  // after the start: the record's own time
    State expected;
    std::optional<std::string> error;
  };
  const std::string gone = "Codex 야간 작업자가 시작 영수증 없이 끝났고 provider rollout에 이 계약의 turn이 없습니다. gone";
  const std::string damaged = "Codex 작업자 기록이 손상되어 이 turn이 실행 중인지 알 수 없으므로 중단된 것으로 판정했습니다";
  const auto still = std::optional<std::string>();
  const Case cases[] = {
      {"record says done", "done", nullptr, 0s, State::completed, std::nullopt},
      {"record says blocked", "blocked", nullptr, 0s, State::blocked, "the run hit a wall"},
      {"a run begun after the start stopped waiting", "done", nullptr, 200s, State::completed, std::nullopt},
      {"no run, its processes gone", nullptr, gone.c_str(), 0s, State::blocked, gone},
      {"no run, its worker record damaged", nullptr, damaged.c_str(), 0s, State::blocked, damaged},
      {"no run yet, its worker at work", nullptr, nullptr, 0s, State::uncertain, still},
      {"its record says running", "running", nullptr, 0s, State::uncertain, still},
      {"its record says running, the launched worker gone", "running", gone.c_str(), 0s, State::uncertain, still},
      {"a record of a state not known", "lost", nullptr, 0s, State::uncertain, still},
      {"the route's store cannot be read", "!", gone.c_str(), 0s, State::uncertain, still},
  };
  int n = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    night_.reset();
    auto plan = claimed_codex_lane('9', n++);
    night_.receipt_state["a"] = model::DispatchReceiptState::uncertain;  // its reply was lost
    auto file = tick_at(plan, 0s);
    ASSERT_EQ(at(file, 0, 0).state, State::uncertain);
    ASSERT_EQ(at(file, 0, 1).state, State::skipped_uncertain);
    const auto first_final = at(file, 0, 0).workspace_final;
    ASSERT_TRUE(first_final);

    // Looked at again: the route now answers as the case says, with a run that came into being
    // `run_began` after the start. The run wrote a file after the item turned uncertain.
    record_a_as(each.status);
    night_.began["kdl-test-a"] = instant(kApproved) + each.run_began;
    if (each.launched_gone) night_.launched_gone["a"] = each.launched_gone;
    std::ofstream(std::filesystem::path(w1_) / "late.txt") << "written by the late run\n";
    file = tick_at(plan, 5min);
    EXPECT_EQ(at(file, 0, 0).state, each.expected);
    EXPECT_EQ(at(file, 0, 0).error, each.error);
    if (each.expected != State::uncertain) {
      EXPECT_EQ(at(file, 0, 0).completed_at, instant(kApproved) + 5min);
      ASSERT_TRUE(at(file, 0, 0).workspace_final);
      EXPECT_NE(at(file, 0, 0).workspace_final, first_final) << "what the run changed later is its evidence";
    } else {
      EXPECT_EQ(at(file, 0, 0).workspace_final, first_final);
    }
    // The lane it halted stays halted, and nothing starts twice at any later tick.
    file = tick_at(plan, 10min);
    EXPECT_EQ(at(file, 0, 0).state, each.expected);
    EXPECT_EQ(at(file, 0, 1).state, State::skipped_uncertain);
    EXPECT_EQ(night_.started, (std::vector<std::string>{"a"}));
    std::filesystem::remove(std::filesystem::path(w1_) / "late.txt");
  }
}

// A started item whose run is not on record yet waits out the record's grace while anything of its
// start may be at work. Once nothing it launched is at work (a Codex turn killed after it was
// confirmed, before Codex wrote it down), no record can come any more: the item settles at the next
// tick, and the lane goes on.
TEST_F(NightTest, ARunningItemWithNoRunOnRecordSettlesOnceNothingOfItIsAtWork) {
  struct Case {
    const char* name;
    const char* status;         // nullptr: no record; "!": the route's store cannot be read
    const char* launched_gone;  // why nothing the start launched is at work; nullptr: something is
    State at_20s;
    State at_3min;
  };
  const std::string gone = "Codex 야간 작업자가 시작 영수증 없이 끝났고 provider rollout에 이 계약의 turn이 없습니다. gone";
  const Case cases[] = {
      {"no run, its processes gone", nullptr, gone.c_str(), State::blocked, State::blocked},
      {"no run yet, its worker at work", nullptr, nullptr, State::running, State::uncertain},
      {"its record says running, the worker gone", "running", gone.c_str(), State::running, State::running},
      {"the route's store cannot be read, the worker gone", "!", gone.c_str(), State::running, State::uncertain},
      {"its record says done", "done", gone.c_str(), State::completed, State::completed},
  };
  int n = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    night_.reset();
    auto plan = claimed_codex_lane('8', n++);
    auto file = tick_at(plan, 0s);
    ASSERT_EQ(at(file, 0, 0).state, State::running);

    record_a_as(each.status);
    if (each.launched_gone) night_.launched_gone["a"] = each.launched_gone;
    file = tick_at(plan, 20s);
    EXPECT_EQ(at(file, 0, 0).state, each.at_20s);
    if (each.at_20s == State::blocked) {
      EXPECT_EQ(at(file, 0, 0).error, gone);
      EXPECT_EQ(at(file, 0, 0).completed_at, instant(kApproved) + 20s);
      EXPECT_TRUE(at(file, 0, 0).workspace_final) << "its evidence is taken as it settles";
    }
    file = tick_at(plan, 3min);
    EXPECT_EQ(at(file, 0, 0).state, each.at_3min);
    const bool lane_goes_on = each.at_3min == State::blocked || each.at_3min == State::completed;
    EXPECT_EQ(night_.started.size(), lane_goes_on ? 2u : 1u) << "nothing starts twice, and the lane goes on once it settles";
  }
}

// A Codex start whose worker ended with nothing of it at work and no turn in the rollout started
// nothing: the item settles blocked with the launch's words at once, holds neither its lane nor its
// workspace, and the lane's next item starts at the next tick.
TEST_F(NightTest, AStartThatStartedNothingSettlesAtOnce) {
  auto plan = test_support::sample_plan("kdl-portfolio-00000000000000000035", instant(kApproved), 8);
  plan.lanes.resize(1);
  plan.lanes[0].capacity_pool = model::CapacityPool::api_credits;
  plan.lanes[0].items = {item("k", 0, 1, model::Provider::codex, w1_), item("l", 0, 1, model::Provider::codex, w1_)};
  const std::string why = "Codex 야간 작업자가 시작 영수증 없이 끝났고 provider rollout에 이 계약의 turn이 없습니다. gone";
  night_.start_error["k"] = why;
  ASSERT_TRUE(ledger::claim(plan));
  auto file = tick_at(plan, 0s);
  EXPECT_EQ(at(file, 0, 0).state, State::blocked);
  EXPECT_EQ(at(file, 0, 0).error, why);
  EXPECT_FALSE(is_open(at(file, 0, 0).state));
  file = tick_at(plan, 15s);
  EXPECT_EQ(at(file, 0, 1).state, State::running) << "the lane goes on";
  EXPECT_EQ(night_.started, (std::vector<std::string>{"k", "l"}));
}

// A start that found its session's state not known (its agent list could not be read) started
// nothing: the item waits, is tried again at the next tick while its time still fits, and is
// skipped once it no longer does.
TEST_F(NightTest, AStartWhoseStateIsNotKnownWaitsForTheNextTick) {
  auto plan = test_support::sample_plan("kdl-portfolio-00000000000000000031", instant(kApproved), 8);
  plan.state = "running";
  plan.lanes.resize(2);
  plan.lanes[0].items = {item("a", 0, 2, model::Provider::claude, w1_)};
  plan.lanes[1].items = {item("b", 0, 7.99, model::Provider::claude, w2_)};
  ASSERT_TRUE(ledger::claim(plan));
  const std::string not_known(claude_dispatch::worker::kSessionStateNotKnown);
  night_.start_error["a"] = not_known;
  night_.start_error["b"] = not_known;
  auto file = tick_at(plan, 0s);
  for (const std::size_t lane : {0u, 1u}) {
    EXPECT_EQ(at(file, lane, 0).state, State::pending);
    EXPECT_EQ(at(file, lane, 0).waiting_reason, not_known);
    EXPECT_EQ(at(file, lane, 0).started_at, std::nullopt);
    EXPECT_EQ(at(file, lane, 0).receipt, std::nullopt);
  }

  night_.start_error.erase("a");
  file = tick_at(plan, 60s);
  EXPECT_EQ(at(file, 0, 0).state, State::running) << "tried again at the next tick";
  EXPECT_EQ(at(file, 0, 0).waiting_reason, std::nullopt);
  EXPECT_EQ(at(file, 1, 0).state, State::pending) << "still not known";
  file = tick_at(plan, 10min);
  EXPECT_EQ(at(file, 1, 0).state, State::skipped_deadline) << "its time no longer fits";
  EXPECT_EQ(night_.started, (std::vector<std::string>{"a", "b", "a", "b"}));
}

// Keys derive from the draft, so a draft approved again on a later night shares its key with an
// earlier night's run: that run is not this item's, however it ended.
TEST_F(NightTest, AnEarlierNightsRunOfTheSameKeyIsNotTheItemsOwn) {
  struct Case {
    std::optional<std::string> own;  // the status of the run this item's start made, if recorded
    bool start_refused;
    State want;
  };
  const Case cases[] = {
      {std::nullopt, false, State::running},
      {"running", false, State::running},
      {"blocked", false, State::blocked},
      {std::nullopt, true, State::blocked},
  };
  int n = 0;
  for (const Case& each : cases) {
    night_.reset();
    const std::string id = "kdl-portfolio-0000000000000000003" + std::to_string(n++);
    auto plan = test_support::sample_plan(id, instant(kApproved), 8);
    plan.lanes.resize(1);
    plan.lanes[0].items = {item("a", 0, 2, model::Provider::codex, w1_)};
    ASSERT_TRUE(ledger::claim(plan));
    if (each.start_refused) night_.start_error["a"] = "the route refused";
    auto services = night_.services();
    services.load_run_records = [&each](model::Provider surface, std::string_view key,
                                        const std::optional<std::string>&) -> Result<std::vector<model::NightRunRecord>> {
      model::NightRunRecord earlier;
      earlier.surface = surface;
      earlier.idempotency_key = std::string(key);
      earlier.status = "done";
      earlier.created_at = "2026-12-13T22:05:00Z";
      std::vector<model::NightRunRecord> runs{earlier};
      if (each.own) {
        auto own = earlier;
        own.status = *each.own;
        own.created_at = "2026-12-14T22:00:01Z";
        if (own.status == "blocked") own.error = "its own run hit a wall";
        runs.push_back(own);
      }
      return runs;
    };
    night_.clock.set_wall(instant(kApproved));
    ASSERT_TRUE(tick(plan, instant(kApproved), services));
    night_.clock.set_wall(instant(kApproved) + 60s);
    ASSERT_TRUE(tick(plan, instant(kApproved) + 60s, services));
    const auto& settled = at(plan, 0, 0);
    EXPECT_EQ(settled.state, each.want) << n;
    if (each.own == "blocked") {
      EXPECT_EQ(settled.error, "its own run hit a wall");
    }
    if (each.start_refused) {
      EXPECT_EQ(settled.error, "the route refused");
    }
  }
}

TEST_F(NightTest, CapacityEdge) {
  for (const double used : {99.5, 99.4}) {
    night_.reset();
    const std::string id = used == 99.5 ? "kdl-portfolio-00000000000000000005" : "kdl-portfolio-00000000000000000006";
    auto plan = test_support::sample_plan(id, instant(kApproved), 8);
    plan.lanes.resize(1);
    plan.lanes[0].items = {item("a", 0, 2, model::Provider::claude, w1_)};
    ASSERT_TRUE(ledger::claim(plan));
    night_.used_percent[model::Provider::claude] = used;
    const auto file = tick_at(plan, 0s);
    EXPECT_EQ(at(file, 0, 0).state, used == 99.5 ? State::pending : State::running) << used;
  }
}

}  // namespace
}  // namespace keldane::night_coordinator::worker

namespace keldane::night_coordinator::worker {
namespace {

struct Killed {};

// The process dies at a step of a start: what the plan file holds then is all a resumed
// coordinator knows. Whatever the step, the run is started at most once and nothing is lost.
TEST_F(NightTest, KilledAtEachStepOfAStartThenResumed) {
  enum class Step { before_start, inside_start_before_the_run, after_the_run_began };
  int n = 0;
  for (const auto step : {Step::before_start, Step::inside_start_before_the_run, Step::after_the_run_began}) {
    night_.reset();
    const std::string id = "kdl-portfolio-0000000000000000001" + std::to_string(n++);
    auto plan = test_support::sample_plan(id, instant(kApproved), 8);
    plan.state = "running";
    plan.lanes.resize(1);
    plan.lanes[0].items = {item("a", 0, 2, model::Provider::claude, w1_)};
    ASSERT_TRUE(ledger::claim(plan));

    auto services = night_.services();
    const auto real_start = services.start_run;
    int runs_begun = 0;
    if (step == Step::before_start) {
      // Dies while the workspace is being looked at, before anything is written.
      services.workspace_key = [](std::string_view) -> std::optional<std::string> { throw Killed{}; };
    } else {
      services.start_run = [&](model::ApprovedDispatch approved, const model::ExecutionRoute& route) {
        if (step == Step::after_the_run_began) {
          ++runs_begun;
          night_.record_status[approved.preflight.idempotency_key] = "running";
          night_.began[approved.preflight.idempotency_key] = instant(kApproved);
        }
        throw Killed{};
        return real_start(std::move(approved), route);
      };
    }
    auto in_memory = plan;
    EXPECT_THROW((void)tick(in_memory, instant(kApproved), services), Killed);

    // Resumed from the file a tick later, then after the record grace.
    auto resumed = *ledger::load(id);
    const auto fine = night_.services();
    night_.clock.set_wall(instant(kApproved) + 15s);
    ASSERT_TRUE(tick(resumed, instant(kApproved) + 15s, fine));
    if (!night_.started.empty()) night_.record_status["kdl-test-a"] = "running";
    night_.clock.set_wall(instant(kApproved) + 150s);
    ASSERT_TRUE(tick(resumed, instant(kApproved) + 150s, fine));
    const auto settled = ledger::load(id);
    ASSERT_TRUE(settled) << settled.error();
    const auto& a = settled->lanes[0].items[0];
    const int starts = runs_begun + static_cast<int>(night_.started.size());
    switch (step) {
      case Step::before_start:
        EXPECT_EQ(a.state, State::running) << "nothing was written, so the resumed night starts it";
        EXPECT_EQ(starts, 1);
        break;
      case Step::inside_start_before_the_run:
        EXPECT_EQ(a.state, State::uncertain) << "marked starting, never seen by its route: not started again";
        EXPECT_EQ(starts, 0);
        break;
      case Step::after_the_run_began:
        EXPECT_EQ(a.state, State::running) << "the route's record settles it: " << a.error.value_or("");
        EXPECT_EQ(starts, 1);
        break;
    }
  }
}

}  // namespace
}  // namespace keldane::night_coordinator::worker
