#pragma once

// The operator chat's turns run in Codex and Claude Code like any conversation, and the tools list
// them beside the user's agent work. Everything that builds a snapshot for the window, the chat's
// tools or the overnight plan leaves them out through these.

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "chat/store.hpp"
#include "connectors/connectors.hpp"
#include "operator_chat/tools.hpp"
#include "platform/time_text.hpp"
#include "recommendation/plan.hpp"

namespace keldane::app {

// The snapshot ids ("codex:<thread id>", "claude:<session id>") of the chat's own threads and
// sessions, read afresh; none when the store did not open or cannot be read. Read through SQLite's
// own VFS, as this process writes the store, so that the read never drops the writer's locks.
std::set<std::string, std::less<>> own_chat_sessions(const Result<chat::ChatStore>& store);
// The same from the store at `store_path`, read in place: nothing is created or changed beside it.
// Only for a process that never opens the store itself (see connectors/read_only_vfs.hpp).
std::set<std::string, std::less<>> own_chat_sessions_at(const std::filesystem::path& store_path);

// The process's home folder, clock and install folders, as the window and the chat show the user's
// sessions: without the chat's own sessions and without the sessions the night runs wrote
// (night_forks.hpp), which the plan leaves out too. A run's session is reached from its own card.
connectors::SourceContext sources_context(const Result<chat::ChatStore>& store);

// For a process that keeps no store of its own and never opens it (the night coordinator): the
// store at `store_path` is read at each call, and never created or changed. The night runs' forks
// are kept, shown as the children of the sessions they continue, as the plan reads them.
connectors::SourceContext sources_context_at(const std::filesystem::path& store_path);

// The real plan sources, whose snapshot leaves out the chat's own sessions and marks the night
// runs' forks as children; the plan leaves the night runs' sessions out of its counts itself.
recommendation::PlanSources plan_sources(const Result<chat::ChatStore>& store);

// Tonight's plan as the window and the chat both build it: without the chat's own sessions, and
// without the workspaces that approved nights still hold at `now`.
Result<model::OvernightPlan> overnight_plan(const Result<chat::ChatStore>& store, double sleep_hours,
                                            platform::WallTime now);

// The overview as the window and the chat's tools show it: the user's sessions (sources_context),
// and the night's work in the states the morning brief gives it at `now`.
model::WorkspaceOverview workspace_overview(const Result<chat::ChatStore>& store, platform::WallTime now);

// The chat's control tools over the same sources; each call reads the own sessions again, so a
// thread the running turn has just started is left out too.
chat::ToolSources chat_tool_sources(const Result<chat::ChatStore>& store);

}  // namespace keldane::app
