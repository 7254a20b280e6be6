#pragma once

// Everything the inbox, the control board and the watch strip show, built afresh in one call.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connectors/connectors.hpp"
#include "control_board/control_board.hpp"
#include "model/board.hpp"
#include "sources/night_work.hpp"
#include "sources/snapshot.hpp"

namespace keldane {

inline constexpr std::string_view kOverviewPrivacyNote =
    "원본은 읽기 전용입니다. 관제판은 최근 24시간의 사용자·응답 텍스트를 메모리에서 제한적으로 읽고 저장하지 "
    "않습니다.";

// The snapshot of the six sources, the last day's excerpts, the board with the Hermes Kanban tasks
// and the night's work, and the watch panel. Never fails: each piece reports its own problems as
// warnings. Blocks until the snapshot's readers have ended.
model::WorkspaceOverview build_workspace_overview(const connectors::SourceContext& context,
                                                  const SourceReaders& readers,
                                                  const std::vector<control_board::NightWork>& night = {});

// The night's work, and why it could not be read when it could not (a warning of the board).
struct NightReading {
  std::vector<control_board::NightWork> work;
  std::optional<std::string> warning;
  // The sessions its Claude runs continue: their forks are not what the inbox shows at work.
  ContinuedSessions continued = {};
};

// The same with the night's work asked for only once the snapshot is gathered, so that a caller
// can read it meanwhile.
model::WorkspaceOverview build_workspace_overview(const connectors::SourceContext& context,
                                                  const SourceReaders& readers,
                                                  const std::function<NightReading()>& night);

// The same with the process's home folder, clock and the real readers.
model::WorkspaceOverview build_workspace_overview();

}  // namespace keldane
