#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/board.hpp"
#include "model/chat.hpp"
#include "model/json/value.hpp"
#include "model/plan.hpp"

// The three read-only control tools of the operator chat, in the namespace "session_control".
// Nothing here changes anything: every call reads a fresh overview or a fresh read-only plan.
namespace keldane::chat {

// Where the tools read from. The application hands in its real stores (the overview and plan are
// built in folders above the chat's); tests hand in fixed records.
struct ToolSources {
  std::function<model::WorkspaceOverview()> overview;
  std::function<Result<model::OvernightPlan>(double sleep_hours)> overnight_plan;
};

// One tool run: the compact JSON text for the model (possibly cut) and the trace for the user.
struct ToolResult {
  std::string output;
  model::ChatToolTrace trace;
};

inline constexpr std::string_view kCutMarker = "\n…(길이 제한으로 생략)";

// "오늘의 관제 문맥" and the other labels; "관제 도구" for any other name.
std::string_view tool_label(std::string_view name);

// The definitions handed to the Codex thread as its dynamic tools.
json::SortedValue dynamic_tools();

// `default_sleep_hours` is the turn's own; the tool's "sleep_hours" argument wins over it.
Result<ToolResult> execute_tool(std::string_view name, const json::SortedValue& arguments,
                                std::optional<double> default_sleep_hours, const ToolSources& sources);

// The overview cut down for the model: sources, the first work items and today's project briefs.
json::SortedValue compact_overview(const model::WorkspaceOverview& overview);

// The parts of tonight's plan the model needs, with its first candidates, each saying whether its
// run is blocked and why.
json::SortedValue overnight_value(const model::OvernightPlan& plan);

}  // namespace keldane::chat
