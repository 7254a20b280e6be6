#include "sources/workspace_overview.hpp"

#include <chrono>

#include "context_brief/context_brief.hpp"
#include "control_board/control_board.hpp"
#include "platform/time_text.hpp"
#include "sources/tamsel_watch.hpp"

namespace keldane {

model::WorkspaceOverview build_workspace_overview(const connectors::SourceContext& context,
                                                  const SourceReaders& readers,
                                                  const std::vector<control_board::NightWork>& night) {
  // One "now" for the excerpts and the board; the snapshot takes its own time.
  const platform::WallTime now = std::chrono::floor<std::chrono::nanoseconds>(context.now());
  model::WorkspaceOverview overview;
  overview.snapshot = snapshot_or_unavailable(context, readers, now);
  overview.context_index = context_brief::build_context_index(overview.snapshot.sessions, now, context.home);
  overview.snapshot.privacy_note = std::string(kOverviewPrivacyNote);

  control_board::HermesTaskLoad hermes = control_board::load_hermes_tasks(context.home);
  overview.control_board = control_board::build_control_board(overview.snapshot, std::move(hermes.tasks), now, night);
  auto& warnings = overview.control_board.warnings;
  warnings.insert(warnings.end(), overview.snapshot.warnings.begin(), overview.snapshot.warnings.end());
  warnings.insert(warnings.end(), hermes.notes.begin(), hermes.notes.end());

  overview.tamsel_watch =
      tamsel_watch::build(overview.snapshot, overview.control_board, overview.context_index.warnings);
  return overview;
}

model::WorkspaceOverview build_workspace_overview() {
  return build_workspace_overview(connectors::SourceContext::from_process(), default_readers());
}

}  // namespace keldane
