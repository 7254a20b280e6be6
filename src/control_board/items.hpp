#pragma once

// The two kinds of work item, built apart and joined by build_control_board.

#include <string_view>
#include <vector>

#include "control_board/control_board.hpp"

namespace keldane::control_board {

inline constexpr std::string_view kUnnamedProject = "이름 없는 프로젝트";

model::WorkItem task_item(HermesTaskEvidence task);

// One item per project key among the sessions updated at or after the cutoff, in key order.
std::vector<model::WorkItem> project_items(const std::vector<model::Session>& sessions, platform::WallTime cutoff);

}  // namespace keldane::control_board
