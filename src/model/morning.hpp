#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/fields.hpp"
#include "model/provider.hpp"
#include "model/usage.hpp"

namespace keldane::model {

// What the user has to do with a morning item.
enum class MorningBriefVerdict { needs_attention, ready_to_review, in_progress, not_started };

// Whether the user reviewed this very evidence: reviewed only while the stored fingerprint matches
// and the verdict is ready_to_review.
enum class MorningReviewState { unreviewed, reviewed, evidence_changed };

// What answered an item that needed the user: a later night that took the same work over, or a
// later run of it (a card's retry, a night's) that ended well.
enum class SupersededKind { later_night, later_run };

// changed and unchanged need a final observation; uncertain ascribes no change at all.
enum class WorkspaceEvidenceState { changed, unchanged, in_progress, unavailable, uncertain };

// One changed path. `change` is "added", "deleted", "modified", "renamed", "lost" (the user's
// uncommitted change thrown away), "replaced_by_link" (a folder on its way replaced by a link, behind
// which nothing is read), "git_removed" or "git_changed" (a Git folder, pointer or settings file of
// the workspace); `after_status` is "commit:" and Git's name-status letter for a
// path changed by a new commit. A status "!!" marks an ignored path, "nested" a nested repository's.
struct WorkspaceFileChange {
  std::string path;
  std::optional<std::string> before_status;
  std::optional<std::string> after_status;
  std::string change;

  bool operator==(const WorkspaceFileChange&) const = default;
};

// What Git shows changed in an item's workspace around its run; paths in ascending byte order.
struct WorkspaceChangeEvidence {
  WorkspaceEvidenceState state = WorkspaceEvidenceState::unavailable;
  std::string captured_before;
  std::string observed_at;
  bool finalized = false;
  std::optional<std::string> repository_root;
  std::optional<std::string> baseline_head;
  std::optional<std::string> observed_head;
  bool head_changed = false;
  std::uint64_t preexisting_dirty_count = 0;
  std::uint64_t observed_dirty_count = 0;
  std::vector<WorkspaceFileChange> changed_files;
  std::string attribution;
  std::optional<std::string> warning;

  bool operator==(const WorkspaceChangeEvidence&) const = default;
};

// One item of the morning brief.
struct MorningBriefItem {
  // The night the item belongs to: a brief holds the latest night and the earlier nights it overlapped.
  std::string plan_id;
  // When that night was approved: what tells one night's items from another's.
  std::string plan_approved_at;
  std::string draft_id;
  std::string project;
  std::string title;
  Provider surface = Provider::hermes;
  CapacityPool capacity_pool = CapacityPool::unknown;
  std::string coordinator_state;
  std::optional<std::string> task_id;
  std::optional<std::string> thread_id;
  MorningBriefVerdict verdict = MorningBriefVerdict::needs_attention;
  std::string verdict_reason;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  // Only while the item waits to start: when the plan lets it start, or its retry time if later.
  std::optional<std::string> starts_at;
  std::string next_action;
  bool provenance_verified = false;
  bool inspectable = false;
  std::string evidence_fingerprint;
  MorningReviewState review_state = MorningReviewState::unreviewed;
  std::optional<std::string> reviewed_at;
  std::optional<WorkspaceChangeEvidence> workspace_evidence;
  // The plan id of a later night that ran the same work again, or the task of a later run of it
  // that ended well, set only on an item that needs the user: it keeps its verdict and evidence,
  // but no longer counts as needing the user now. `superseded_kind` says which of the two.
  std::optional<std::string> superseded_by;
  std::optional<SupersededKind> superseded_kind;
  // Tool calls the night's own permission rules refused the run, and the first few of them.
  std::uint64_t refused_count = 0;
  std::vector<std::string> refused_calls;
  // Why the refusals could not all be counted: the run needs the user whatever the count says.
  std::optional<std::string> refusals_uncounted;

  bool operator==(const MorningBriefItem&) const = default;
};

// The morning report on the most recent approved plan; the plan fields are null without a plan.
struct MorningBrief {
  std::string generated_at;
  std::optional<std::string> plan_id;
  std::optional<std::string> approved_at;
  std::optional<std::string> deadline_at;
  std::optional<std::string> plan_state;
  std::string headline;
  std::uint64_t attention_count = 0;
  std::uint64_t review_count = 0;
  std::uint64_t in_progress_count = 0;
  std::uint64_t not_started_count = 0;
  std::uint64_t reviewed_count = 0;
  std::vector<MorningBriefItem> items;
  std::vector<std::string> warnings;
  bool read_only = true;
  std::string methodology;

  bool operator==(const MorningBrief&) const = default;
};

}  // namespace keldane::model

namespace keldane {

template <>
struct json::Tags<model::MorningBriefVerdict> {
  static constexpr std::array names = {"needs_attention", "ready_to_review", "in_progress", "not_started"};
};

template <>
struct json::Tags<model::MorningReviewState> {
  static constexpr std::array names = {"unreviewed", "reviewed", "evidence_changed"};
};

template <>
struct json::Tags<model::SupersededKind> {
  static constexpr std::array names = {"later_night", "later_run"};
};

template <>
struct json::Tags<model::WorkspaceEvidenceState> {
  static constexpr std::array names = {"changed", "unchanged", "in_progress", "unavailable", "uncertain"};
};

template <>
struct json::Fields<model::WorkspaceFileChange> {
  using R = model::WorkspaceFileChange;
  static constexpr std::string_view name = "WorkspaceFileChange";
  static constexpr auto list =
      json::fields(json::field("path", &R::path), json::field("before_status", &R::before_status),
                   json::field("after_status", &R::after_status), json::field("change", &R::change));
};

template <>
struct json::Fields<model::WorkspaceChangeEvidence> {
  using R = model::WorkspaceChangeEvidence;
  static constexpr std::string_view name = "WorkspaceChangeEvidence";
  static constexpr auto list = json::fields(
      json::field("state", &R::state), json::field("captured_before", &R::captured_before),
      json::field("observed_at", &R::observed_at), json::field("finalized", &R::finalized),
      json::field("repository_root", &R::repository_root), json::field("baseline_head", &R::baseline_head),
      json::field("observed_head", &R::observed_head), json::field("head_changed", &R::head_changed),
      json::field("preexisting_dirty_count", &R::preexisting_dirty_count),
      json::field("observed_dirty_count", &R::observed_dirty_count), json::field("changed_files", &R::changed_files),
      json::field("attribution", &R::attribution), json::field("warning", &R::warning));
};

template <>
struct json::Fields<model::MorningBriefItem> {
  using R = model::MorningBriefItem;
  static constexpr std::string_view name = "MorningBriefItem";
  static constexpr auto list = json::fields(
      json::field("plan_id", &R::plan_id), json::field("plan_approved_at", &R::plan_approved_at),
      json::field("draft_id", &R::draft_id), json::field("project", &R::project),
      json::field("title", &R::title),
      json::field("surface", &R::surface), json::field("capacity_pool", &R::capacity_pool),
      json::field("coordinator_state", &R::coordinator_state), json::field("task_id", &R::task_id),
      json::field("thread_id", &R::thread_id), json::field("verdict", &R::verdict),
      json::field("verdict_reason", &R::verdict_reason), json::field("summary", &R::summary),
      json::field("error", &R::error), json::field("started_at", &R::started_at),
      json::field("completed_at", &R::completed_at), json::field("starts_at", &R::starts_at),
      json::field("next_action", &R::next_action),
      json::field("provenance_verified", &R::provenance_verified), json::field("inspectable", &R::inspectable),
      json::field("evidence_fingerprint", &R::evidence_fingerprint), json::field("review_state", &R::review_state),
      json::field("reviewed_at", &R::reviewed_at), json::field("workspace_evidence", &R::workspace_evidence),
      json::field("superseded_by", &R::superseded_by), json::field("superseded_kind", &R::superseded_kind),
      json::field("refused_count", &R::refused_count),
      json::field("refused_calls", &R::refused_calls), json::field("refusals_uncounted", &R::refusals_uncounted));
};

template <>
struct json::Fields<model::MorningBrief> {
  using R = model::MorningBrief;
  static constexpr std::string_view name = "MorningBrief";
  static constexpr auto list = json::fields(
      json::field("generated_at", &R::generated_at), json::field("plan_id", &R::plan_id),
      json::field("approved_at", &R::approved_at), json::field("deadline_at", &R::deadline_at),
      json::field("plan_state", &R::plan_state), json::field("headline", &R::headline),
      json::field("attention_count", &R::attention_count), json::field("review_count", &R::review_count),
      json::field("in_progress_count", &R::in_progress_count), json::field("not_started_count", &R::not_started_count),
      json::field("reviewed_count", &R::reviewed_count), json::field("items", &R::items),
      json::field("warnings", &R::warnings), json::field("read_only", &R::read_only),
      json::field("methodology", &R::methodology));
};

}  // namespace keldane
