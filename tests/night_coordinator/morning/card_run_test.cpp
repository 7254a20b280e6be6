// A card's run stays in the morning, in every view, until it is reviewed or a later run of the
// same work ended well, whatever night the user approves in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "control_board/control_board.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "night_coordinator/morning_review/review_ledger.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "sources/tamsel_watch.hpp"
#include "support/temp_dir.hpp"

namespace keldane::night_coordinator::morning {
namespace {

using model::MorningBriefVerdict;
using test_support::instant;
using test_support::pending_item;
using test_support::sample_plan;

const std::string kFirst = "kdl-portfolio-00000000000000000001";
const std::string kSecond = "kdl-portfolio-00000000000000000002";
constexpr auto kWorkspace = "/work/q1";
const auto kFirstApproved = instant("2026-12-14T22:00:00Z");
const auto kSecondApproved = instant("2026-12-15T22:00:00Z");
const auto kLookedAt = instant("2026-12-15T23:00:00Z");

// The routes' records, in memory, by contract key and by task.
struct Routes {
  std::map<std::string, std::vector<model::NightRunRecord>> records;
  std::map<std::string, model::NightRunDetail> details;
  std::vector<dispatch::GoalRun> runs;

  RunRecords readers() {
    return {
        [this](model::Provider, std::string_view key, const std::optional<std::string>&)
            -> Result<std::vector<model::NightRunRecord>> {
          const auto found = records.find(std::string(key));
          return found == records.end() ? std::vector<model::NightRunRecord>() : found->second;
        },
        [this](model::Provider, std::string_view task, const std::optional<std::string>&)
            -> Result<model::NightRunDetail> { return details.at(std::string(task)); },
        [this] { return runs; },
    };
  }

  // A Codex run of `goal` in the thread of `project` under `key`, begun at `began`, that ended well
  // or failed.
  void ran(const std::string& key, const std::string& task, const std::string& project, const std::string& goal,
           const char* began, bool ended_well) {
    model::NightRunRecord record;
    record.surface = model::Provider::codex;
    record.task_id = task;
    record.project = project;
    record.status = ended_well ? "done" : "blocked";
    if (!ended_well) record.error = "API Error: 400";
    record.started_at = began;
    record.idempotency_key = key;
    record.thread_id = "thread-" + project;
    records[key].push_back(record);
    model::NightRunDetail detail;
    detail.surface = model::Provider::codex;
    detail.task_id = task;
    detail.provenance_verified = true;
    detail.verdict = ended_well ? model::NightRunVerdict::ready_to_review : model::NightRunVerdict::needs_attention;
    detail.generated_at = began;
    details[task] = detail;
    dispatch::GoalRun run;
    run.surface = model::Provider::codex;
    run.goal = goal;
    run.source_session = "codex:thread-" + project;
    run.workspace = "/work/" + project;
    run.started_at = began;
    run.ended = true;
    run.completed = ended_well;
    run.task_id = task;
    run.idempotency_key = key;
    runs.push_back(run);
  }
};

// The night approved after the card's run: other work, waiting for its start, and the q1 work
// again when `again` says how that run ended.
CoordinatorPlan second_night(std::optional<bool> again) {
  auto plan = sample_plan(kSecond, kSecondApproved);
  plan.state = "running";
  plan.lanes = {{model::CapacityPool::claude_subscription, {pending_item("web", 2, 2)}}};
  if (again) {
    auto item = pending_item("q1-again", 0, 1, model::Provider::codex);
    auto& draft = item.approved.dispatch.draft;
    draft.project = "q1";
    draft.goal = "Fix q1";
    draft.workspace = kWorkspace;
    draft.run_mode = model::RunMode::resume_existing;
    draft.native_session_id = "thread-q1";
    item.state = *again ? CoordinatorItemState::completed : CoordinatorItemState::blocked;
    item.started_at = kSecondApproved + std::chrono::minutes(5);
    item.completed_at = kSecondApproved + std::chrono::minutes(30);
    plan.lanes.push_back({model::CapacityPool::codex_subscription, {item}});
  }
  return plan;
}

const model::MorningBriefItem* find(const model::MorningBrief& brief, std::string_view draft_id) {
  const auto found = std::ranges::find(brief.items, draft_id, &model::MorningBriefItem::draft_id);
  return found == brief.items.end() ? nullptr : &*found;
}

model::Session q1_session() {
  model::Session session;
  session.id = "codex:thread-q1";
  session.native_id = "thread-q1";
  session.provider = model::Provider::codex;
  session.cwd = kWorkspace;
  session.status = model::SessionStatus::idle;
  session.updated_at = "2026-12-15T09:00:00Z";
  return session;
}

TEST(CardRunTest, StaysUntilReviewedOrAnsweredWhateverNightIsApprovedBetween) {
  const std::string kCard = std::string(kCardDraftPrefix) + "turn-q1";
  struct Case {
    const char* name;
    bool ended_well;                       // the card's own run
    std::function<void(Routes&)> more;     // later runs
    std::optional<bool> night_again;       // the second night ran q1 again, and how it ended
    bool reviewed;                         // on the first night's morning
    std::optional<MorningBriefVerdict> shown;  // the card's item, when it asks something still
    std::uint64_t attention;  // of q1's work
    std::uint64_t review;
  };
  const std::vector<Case> cases = {
      {"failed, then a night of other work", false, {}, std::nullopt, false, MorningBriefVerdict::needs_attention, 1, 0},
      {"ended well, not reviewed, then a night of other work", true, {}, std::nullopt, false,
       MorningBriefVerdict::ready_to_review, 0, 1},
      {"failed and reviewed", false, {}, std::nullopt, true, std::nullopt, 0, 0},
      {"ended well and reviewed", true, {}, std::nullopt, true, std::nullopt, 0, 0},
      {"answered by the card's later run that ended well", false,
       [](Routes& routes) { routes.ran("kdl-card-q1-b", "turn-q1-b", "q1", "Fix q1", "2026-12-15T12:00:00Z", true); },
       std::nullopt, false, std::nullopt, 0, 1},
      {"two card runs of the same work that failed", false,
       [](Routes& routes) { routes.ran("kdl-card-q1-b", "turn-q1-b", "q1", "Fix q1", "2026-12-15T12:00:00Z", false); },
       std::nullopt, false, MorningBriefVerdict::needs_attention, 2, 0},
      {"answered by the later night's run that ended well", false,
       [](Routes& routes) { routes.ran("kdl-test-q1-again", "turn-night", "q1", "Fix q1", "2026-12-15T22:05:00Z", true); },
       true, false, std::nullopt, 0, 1},
      {"the later night's run failed too: each its own item", false,
       [](Routes& routes) { routes.ran("kdl-test-q1-again", "turn-night", "q1", "Fix q1", "2026-12-15T22:05:00Z", false); },
       false, false, MorningBriefVerdict::needs_attention, 2, 0},
      {"a run of other work answers nothing", false,
       [](Routes& routes) { routes.ran("kdl-card-q3", "turn-q3", "q1", "Fix q3", "2026-12-15T12:00:00Z", true); },
       std::nullopt, false, MorningBriefVerdict::needs_attention, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    test_support::use_data_home(dir.path());
    // The first night's run of c failed and nobody looked: once its night is over it is no card's.
    auto first = sample_plan(kFirst, kFirstApproved);
    first.state = "completed";
    ASSERT_TRUE(ledger::claim(first));
    Routes routes;
    routes.ran("kdl-test-c", "task-c", "c", "Finish c", "2026-12-14T22:00:01Z", false);
    // Another project's card run failed before q1's: nothing of q1 answers it.
    routes.ran("kdl-card-q2", "turn-q2", "q2", "Fix q2", "2026-12-15T09:00:00Z", false);
    routes.ran("kdl-card-q1", "turn-q1", "q1", "Fix q1", "2026-12-15T10:00:00Z", c.ended_well);
    if (c.more) c.more(routes);
    const auto readers = routes.readers();

    const auto before = load(readers, instant("2026-12-15T11:00:00Z")).value();
    const auto* card = find(before, kCard);
    ASSERT_NE(card, nullptr) << "the card's run is an item of the first night's morning";
    if (c.reviewed) {
      ASSERT_TRUE(mark_reviewed(readers, kFirst, kCard, card->evidence_fingerprint, instant("2026-12-15T11:00:00Z")));
    }

    // The second night's coordinator is at work: its other work waits for its start.
    ASSERT_TRUE(ledger::claim(second_night(c.night_again)));
    const auto coordinator = ledger::acquire_lease(kSecond);
    ASSERT_TRUE(coordinator) << coordinator.error();
    const auto loaded = load_with_workspaces(readers, kLookedAt).value();
    const auto& brief = loaded.brief;
    EXPECT_EQ(brief.plan_id, kSecond);
    const auto* stays = find(brief, kCard);
    EXPECT_EQ(stays != nullptr, c.shown.has_value());
    if (stays) {
      EXPECT_EQ(stays->verdict, *c.shown);
      EXPECT_EQ(stays->superseded_by, std::nullopt);
      EXPECT_EQ(stays->error, c.ended_well ? std::nullopt : std::optional<std::string>("API Error: 400"));
      EXPECT_EQ(stays->plan_id, kSecond) << "reviewed with the latest night";
    }
    EXPECT_EQ(find(brief, std::string(kCardDraftPrefix) + "task-c"), nullptr) << "an older night's run is no card's";
    EXPECT_NE(find(brief, std::string(kCardDraftPrefix) + "turn-q2"), nullptr);
    EXPECT_EQ(brief.attention_count, c.attention + 1) << "q2's failed card run and what q1 asks";
    EXPECT_EQ(brief.review_count, c.review);
    EXPECT_EQ(brief.not_started_count, 1u) << "the other work waits for its start";

    // The board and the watch count what the morning counts; the card's item takes the project's
    // own card, so q1 does not stand ready beside it.
    std::vector<control_board::NightWork> night;
    for (std::size_t i = 0; i < brief.items.size(); ++i) night.push_back({brief.items[i], loaded.workspaces[i]});
    if (stays) {
      EXPECT_EQ(loaded.workspaces[static_cast<std::size_t>(stays - brief.items.data())], kWorkspace);
    }
    model::Snapshot snapshot;
    snapshot.sessions = {q1_session()};
    const auto board = control_board::build_control_board(snapshot, {}, kLookedAt, night);
    const auto in_lane = [&](model::WorkItemState state) {
      return static_cast<std::uint64_t>(std::ranges::count(board.items, state, &model::WorkItem::state));
    };
    EXPECT_EQ(in_lane(model::WorkItemState::needs_me), brief.attention_count);
    EXPECT_EQ(in_lane(model::WorkItemState::review), brief.review_count);
    EXPECT_EQ(tamsel_watch::build(snapshot, board, {}).needs_you_items, brief.attention_count);
    if (stays) {
      EXPECT_FALSE(std::ranges::any_of(board.items, [](const model::WorkItem& item) {
        return item.id == std::string("project:") + kWorkspace;
      })) << "q1 stands in the card's lane only";
    }
  }
}


// A card's run whose route cannot tell of it keeps its reason on its item, and the brief names it
// in a "project · reason" line as it does a night item's; the project is the run's workspace folder
// when no record names it.
TEST(CardRunTest, WhatCannotBeReadOfACardsRunIsABriefWarning) {
  const std::string kCard = std::string(kCardDraftPrefix) + "turn-q1";
  struct Case {
    const char* name;
    bool records_read;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"its detail cannot be read", true, "q1 · 공급자 상세 근거를 읽지 못했습니다: rollout unreadable"},
      {"its records cannot be read", false, "q1 · 공급자 실행 근거를 대조하지 못했습니다: store unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    test_support::use_data_home(dir.path());
    auto night = sample_plan(kFirst, kFirstApproved);
    night.state = "completed";
    for (auto& lane : night.lanes) {
      for (auto& item : lane.items) item.state = CoordinatorItemState::skipped_deadline;
    }
    ASSERT_TRUE(ledger::claim(night));
    Routes routes;
    routes.ran("kdl-card-q1", "turn-q1", "q1", "Fix q1", "2026-12-15T10:00:00Z", true);
    auto readers = routes.readers();
    const auto runs = readers.runs;
    readers.runs = [&, runs](model::Provider surface, std::string_view key, const std::optional<std::string>& thread)
        -> Result<std::vector<model::NightRunRecord>> {
      if (!c.records_read && key == "kdl-card-q1") return fail("store unreadable");
      return runs(surface, key, thread);
    };
    readers.detail = [](model::Provider, std::string_view, const std::optional<std::string>&)
        -> Result<model::NightRunDetail> { return fail("rollout unreadable"); };

    const auto brief = load(readers, kLookedAt).value();
    const auto* card = find(brief, kCard);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->project, "q1");
    EXPECT_EQ(brief.warnings, std::vector<std::string>{c.warning});
  }
}


// Card runs from before the latest night, shown in its morning: marking one reviewed keeps it
// there, marked, with its reopening, and takes no other item out of the morning, though the
// marked run answers an earlier failed run of the same work once its refusal is looked at. Each
// item is marked and reopened on its own; a review of an earlier morning is what settles a card's
// run for the next night.
TEST(CardRunTest, EachCardItemIsReviewedAndReopenedOnItsOwn) {
  using model::MorningReviewState;
  keldane::testing::TempDir dir;
  test_support::use_data_home(dir.path());
  auto first = sample_plan(kFirst, kFirstApproved);
  first.state = "completed";
  ASSERT_TRUE(ledger::claim(first));
  Routes routes;
  routes.ran("kdl-test-c", "task-c", "c", "Finish c", "2026-12-14T22:00:01Z", false);
  routes.ran("kdl-card-q1", "turn-q1", "q1", "Fix q1", "2026-12-15T10:00:00Z", false);
  // The same work again: it ended with its handoff, but its rules refused it a call.
  routes.ran("kdl-card-q1-b", "turn-q1-b", "q1", "Fix q1", "2026-12-15T12:00:00Z", true);
  routes.records["kdl-card-q1-b"].back().refused_count = 1;
  routes.records["kdl-card-q1-b"].back().refused_calls = {"Bash(git push)"};
  routes.runs.back().refused = 1;
  routes.ran("kdl-card-q2", "turn-q2", "q2", "Fix q2", "2026-12-15T13:00:00Z", false);
  ASSERT_TRUE(ledger::claim(second_night(std::nullopt)));
  const auto coordinator = ledger::acquire_lease(kSecond);
  ASSERT_TRUE(coordinator) << coordinator.error();
  const auto readers = routes.readers();
  const std::string q1 = std::string(kCardDraftPrefix) + "turn-q1";
  const std::string q1_again = std::string(kCardDraftPrefix) + "turn-q1-b";
  const std::string q2 = std::string(kCardDraftPrefix) + "turn-q2";

  // What each card item shows: its review and what answered it, or that it is not shown.
  const auto shown = [&](const model::MorningBrief& brief) {
    std::map<std::string, std::string> out;
    for (const auto& id : {q1, q1_again, q2}) {
      const auto* item = find(brief, id);
      out[id] = item == nullptr ? "not shown"
                                : std::string(item->review_state == MorningReviewState::reviewed ? "reviewed" : "open") +
                                      (item->superseded_by ? " answered by " + *item->superseded_by : "");
    }
    return out;
  };
  const auto mark = [&](const std::string& id) {
    const auto brief = load(readers, kLookedAt).value();
    const auto* item = find(brief, id);
    if (item == nullptr) return Result<model::MorningBrief>(fail(id + " is not shown"));
    return mark_reviewed(readers, kSecond, id, item->evidence_fingerprint, kLookedAt);
  };
  using Shown = std::map<std::string, std::string>;
  const Shown none_reviewed = {{q1, "open"}, {q1_again, "open"}, {q2, "open"}};
  EXPECT_EQ(shown(load(readers, kLookedAt).value()), none_reviewed);

  const auto marked = mark(q1_again);
  ASSERT_TRUE(marked) << marked.error();
  const Shown after_mark = {{q1, "open answered by turn-q1-b"}, {q1_again, "reviewed"}, {q2, "open"}};
  EXPECT_EQ(shown(*marked), after_mark);
  EXPECT_EQ(shown(load(readers, kLookedAt).value()), after_mark) << "as the next reading shows it";
  const auto reopened = reopen(readers, kSecond, q1_again, kLookedAt);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(shown(*reopened), none_reviewed);

  const auto other = mark(q2);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(shown(*other), (Shown{{q1, "open"}, {q1_again, "open"}, {q2, "reviewed"}}));
  const auto reopened_other = reopen(readers, kSecond, q2, kLookedAt);
  ASSERT_TRUE(reopened_other) << reopened_other.error();
  EXPECT_EQ(shown(*reopened_other), none_reviewed);

  // Reviewed in this morning, the refused run leaves the next night's, and the run it answers too.
  ASSERT_TRUE(mark(q1_again));
  auto third = sample_plan("kdl-portfolio-00000000000000000003", kLookedAt + std::chrono::minutes(10));
  third.state = "running";
  third.lanes = {{model::CapacityPool::claude_subscription, {pending_item("web", 2, 2)}}};
  ASSERT_TRUE(ledger::claim(third));
  EXPECT_EQ(shown(load(readers, kLookedAt + std::chrono::minutes(20)).value()),
            (Shown{{q1, "not shown"}, {q1_again, "not shown"}, {q2, "open"}}));
}

}  // namespace
}  // namespace keldane::night_coordinator::morning
