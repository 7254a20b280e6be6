// Work items of the night, from the morning brief: the one source of a night's states.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

#include "control_board/items.hpp"
#include "platform/unicode.hpp"

namespace keldane::control_board {

namespace {

using model::MorningBriefVerdict;
using model::WorkItemState;

std::string_view verdict_label(MorningBriefVerdict verdict) {
  switch (verdict) {
    case MorningBriefVerdict::needs_attention: return "사람 확인 필요";
    case MorningBriefVerdict::ready_to_review: return "검토할 결과 있음";
    case MorningBriefVerdict::in_progress: return "아직 실행 중";
    case MorningBriefVerdict::not_started: return "아직 시작 전";
  }
  return "";
}

model::WorkItem night_item(const NightWork& work, WorkItemState state) {
  const model::MorningBriefItem& night = work.item;
  model::WorkItem item;
  item.id = "night:" + night.plan_id + ":" + night.draft_id;
  item.origin = model::WorkItemOrigin::inferred_session;
  item.source_id = night.plan_id + "/" + night.draft_id;
  item.project = night.project;
  item.title = night.title;
  item.state = state;
  item.source_state = json::tag_of(night.verdict);
  item.provider = night.surface;
  item.workspace = work.workspace;
  item.updated_at = night.completed_at ? night.completed_at : night.started_at;
  item.starts_at = night.starts_at;
  if (state == WorkItemState::needs_me) {
    item.human_gate = model::HumanGateKind::decision;
    item.human_gate_reason = night.verdict_reason;
  }
  item.evidence = {"밤 작업 · " + std::string(display_name(night.surface)) + " · " + std::string(verdict_label(night.verdict))};
  if (!night.next_action.empty()) item.evidence.push_back(night.next_action);
  return item;
}

std::string workspace_key(std::string_view workspace) { return std::string(platform::trim_white_space(workspace)); }

// How long after a run's end its tool may still write to the session it continued.
constexpr auto kRunEndSlack = std::chrono::minutes(2);

// A completed run of the night, and no session of the project changed after it (a run that keeps
// no time leaves none that can be told to have).
bool done_before(const model::MorningBriefItem& night, const model::WorkItem& project) {
  if (night.verdict != MorningBriefVerdict::ready_to_review) return false;
  const auto& time = night.completed_at ? night.completed_at : night.started_at;
  const auto ended = time ? platform::parse_rfc3339_instant(*time) : std::nullopt;
  const auto updated = project.updated_at ? platform::parse_rfc3339_instant(*project.updated_at) : std::nullopt;
  return !ended || !updated || *updated <= *ended + kRunEndSlack;
}

}  // namespace

std::optional<WorkItemState> night_lane(const model::MorningBriefItem& item) {
  const bool reviewed = item.review_state == model::MorningReviewState::reviewed;
  switch (item.verdict) {
    case MorningBriefVerdict::in_progress: return WorkItemState::running;
    case MorningBriefVerdict::needs_attention:
      if (item.superseded_by || reviewed) return std::nullopt;
      return WorkItemState::needs_me;
    case MorningBriefVerdict::ready_to_review:
      if (reviewed) return std::nullopt;
      return WorkItemState::review;
    // Approved and waiting for its start or for the work before it: not a candidate for tonight.
    case MorningBriefVerdict::not_started: return WorkItemState::waiting;
  }
  return std::nullopt;
}

void add_night_items(std::vector<model::WorkItem>& items, const std::vector<NightWork>& night) {
  std::vector<model::WorkItem> added;
  for (const NightWork& work : night) {
    const std::string key = workspace_key(work.workspace);
    const auto project = std::ranges::find_if(items, [&](const model::WorkItem& candidate) {
      return candidate.origin == model::WorkItemOrigin::inferred_session && candidate.id == "project:" + key;
    });
    const bool has_project = !key.empty() && project != items.end();
    const auto lane = night_lane(work.item);
    if (!lane) {
      // Work the night did and the user has reviewed is done: the project is no candidate for
      // tonight until its sessions show work after it.
      if (has_project && project->state == WorkItemState::ready && done_before(work.item, *project)) {
        items.erase(project);
      }
      continue;
    }
    model::WorkItem item = night_item(work, *lane);
    // The first night item of a workspace takes over the project item built from its sessions.
    if (has_project && project->state != WorkItemState::needs_me) {
      item.session_ids = std::move(project->session_ids);
      items.erase(project);
    }
    added.push_back(std::move(item));
  }
  std::ranges::move(added, std::back_inserter(items));
}

}  // namespace keldane::control_board
