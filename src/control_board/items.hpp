#pragma once

// The two kinds of work item, built apart and joined by build_control_board.

#include <string_view>
#include <vector>

#include "control_board/control_board.hpp"

namespace keldane::control_board {

inline constexpr std::string_view kUnnamedProject = "이름 없는 프로젝트";

// "Codex", "Claude", ...: the tool as every card of the board names it.
std::string_view display_name(model::Provider provider);

model::WorkItem task_item(HermesTaskEvidence task);

// One item per project key among the sessions updated at or after the cutoff, in key order.
std::vector<model::WorkItem> project_items(const std::vector<model::Session>& sessions, platform::WallTime cutoff);

// The lane a morning item's work stands in now, as the brief counts it; none for work that asks
// nothing more (reviewed, run again later, or never started).
std::optional<model::WorkItemState> night_lane(const model::MorningBriefItem& item);

// Adds one item per night work that stands in a lane. A project item of the same workspace is
// folded into the first of them, its sessions with it, unless the user's own session there needs
// the user: the night's state of that work is the brief's, never the sessions'.
void add_night_items(std::vector<model::WorkItem>& items, const std::vector<NightWork>& night);

}  // namespace keldane::control_board
