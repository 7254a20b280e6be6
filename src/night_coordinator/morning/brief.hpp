#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dispatch/history.hpp"
#include "model/morning.hpp"
#include "model/night_run.hpp"
#include "night_coordinator/ledger/plan.hpp"
#include "night_coordinator/morning_review/review_ledger.hpp"
#include "platform/time_text.hpp"

// The morning brief: each item of the most recently approved plan, and of the earlier plans whose
// night it overlapped, judged from the providers' own records, its Git evidence and the user's
// reviews, built afresh on every call. The coordinator's own view of an
// outcome is never taken for proof.
namespace keldane::night_coordinator::morning {

// The providers' records of night runs, looked up by a run's exact idempotency key.
struct RunRecords {
  // Every run of `idempotency_key` on `surface`, oldest first; none when the provider knows none.
  // The key is shared by every night that approved the same draft: an item takes only its own.
  std::function<Result<std::vector<model::NightRunRecord>>(
      model::Provider surface, std::string_view idempotency_key, const std::optional<std::string>& thread_id)>
      runs;
  // The detail of a recorded run, by the record's surface and task (and, for Codex, thread).
  std::function<Result<model::NightRunDetail>(model::Provider surface, std::string_view task_id,
                                              const std::optional<std::string>& thread_id)>
      detail;
  // The newest runs of every route, whatever started them (a night, a single card): a later run of
  // an item's work that ended answers the item. None when absent.
  std::function<std::vector<dispatch::GoalRun>()> goal_runs = {};
};

// The draft id of a morning item that is a run started from a board card: this and its task.
inline constexpr std::string_view kCardDraftPrefix = "card:";

// The readers of this build.
RunRecords provider_records();

// What the provider told of one item's own run: nothing, a record with its detail, or an error
// (with the record when only the detail failed).
struct Observation {
  std::optional<model::NightRunRecord> record;
  std::optional<model::NightRunDetail> detail;
  std::optional<std::string> error;
};

Result<model::MorningBrief> load(const RunRecords& records, platform::WallTime now);

// A brief with the workspace of each of its items, in the items' order, as the plans read for the
// brief name their drafts' (a card's run: the one it ran in): the plans are read once for both.
struct BriefWithWorkspaces {
  model::MorningBrief brief;
  std::vector<std::string> workspaces;
};
Result<BriefWithWorkspaces> load_with_workspaces(const RunRecords& records, platform::WallTime now);

model::MorningBriefItem morning_item(const CoordinatorItem& item, model::CapacityPool pool,
                                     const Observation& observation, bool deadline_passed, bool plan_stopped,
                                     const std::optional<morning_review::ReviewRecord>& review, platform::WallTime now);
// The same with the workspace of an item still open already looked at (see kept_observation.hpp);
// without it the item's workspace is looked at here.
model::MorningBriefItem morning_item(const CoordinatorItem& item, model::CapacityPool pool,
                                     const Observation& observation, bool deadline_passed, bool plan_stopped,
                                     const std::optional<morning_review::ReviewRecord>& review, platform::WallTime now,
                                     const std::optional<workspace_evidence::WorkspaceSnapshot>& looked);

// Records the review of an item of a night the brief shows, made on exactly this evidence: a
// result ready to review, or an item that needed the user and that the user has looked into.
Result<model::MorningBrief> mark_reviewed(const RunRecords& records, std::string_view plan_id,
                                          std::string_view draft_id, std::string_view evidence_fingerprint,
                                          platform::WallTime now);

// Drops the review of an item of a night the brief shows; an item without one is no error.
Result<model::MorningBrief> reopen(const RunRecords& records, std::string_view plan_id, std::string_view draft_id,
                                   platform::WallTime now);

}  // namespace keldane::night_coordinator::morning
