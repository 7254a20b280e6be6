#include "app/own_chat_sessions.hpp"

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/held_workspaces.hpp"
#include "app/night_forks.hpp"
#include "dispatch/history.hpp"
#include "model/chat.hpp"
#include "model/json/fields.hpp"
#include "model/provider.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "night_coordinator/morning/refusal_settling.hpp"
#include "platform/clock.hpp"
#include "recommendation/scoring.hpp"
#include "sources/workspace_overview.hpp"

namespace keldane::app {

namespace {

constexpr int kBusyTimeoutMs = 800;

model::Provider source_of(model::ChatProvider provider) {
  switch (provider) {
    case model::ChatProvider::codex_subscription: return model::Provider::codex;
    case model::ChatProvider::claude_subscription: return model::Provider::claude;
  }
  return model::Provider::codex;
}

// The store's sessions on a connection that is open; its statements run in one read transaction.
Result<std::set<std::string, std::less<>>> read_own_sessions(sqlite3* db) {
  auto query = KELDANE_TRY(connectors::SqliteStatement::prepare(
      db, "SELECT provider, native_session_id FROM operator_chat_sessions WHERE native_session_id IS NOT NULL"));
  std::set<std::string, std::less<>> ids;
  while (KELDANE_TRY(query.step())) {
    auto provider_tag = query.text(0);
    auto native_id = query.text(1);
    if (!provider_tag || !native_id) continue;
    // A damaged conversation hides no other.
    auto provider = json::from_tag<model::ChatProvider>(*provider_tag);
    if (!provider) continue;
    ids.insert(std::string(model::tag(source_of(*provider))) + ":" + *native_id);
  }
  return ids;
}

// Through SQLite's own unix VFS, as the store's writer in this process opens it: that VFS keeps a
// file's descriptors open while any of its connections holds a lock, and the read-only VFS would
// drop the writer's locks each time it closed one of its own (read_only_vfs.hpp).
Result<std::set<std::string, std::less<>>> read_own_sessions_beside_writer(const std::filesystem::path& store_path) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(store_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  connectors::SqliteConnection db(raw);
  if (code != SQLITE_OK) return fail(raw != nullptr ? std::string(sqlite3_errmsg(raw)) : sqlite3_errstr(code));
  // The writer checkpoints; a reader closing last leaves the log for it.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return read_own_sessions(raw);
}

// Read where it lies, as a tool's store is read: nothing is created or changed, not even in the
// app's own folder. Only for a process that never opens the store itself.
Result<std::set<std::string, std::less<>>> read_own_sessions_in_place(const std::filesystem::path& store_path) {
  auto db = KELDANE_TRY(connectors::open_read_only_sqlite(store_path));
  return read_own_sessions(db.get());
}

std::set<std::string, std::less<>> present_or_none(
    const std::filesystem::path& store_path,
    Result<std::set<std::string, std::less<>>> (*read)(const std::filesystem::path&)) {
  auto present = connectors::store_file_present(store_path);
  if (!present || !*present) return {};
  auto ids = read(store_path);
  return ids ? std::move(*ids) : std::set<std::string, std::less<>>{};
}

}  // namespace

std::set<std::string, std::less<>> own_chat_sessions(const Result<chat::ChatStore>& store) {
  if (!store) return {};
  return present_or_none(store->path(), read_own_sessions_beside_writer);
}

std::set<std::string, std::less<>> own_chat_sessions_at(const std::filesystem::path& store_path) {
  return present_or_none(store_path, read_own_sessions_in_place);
}

namespace {

connectors::SourceContext context_leaving_out(std::set<std::string, std::less<>> own_sessions) {
  connectors::SourceContext context = connectors::SourceContext::from_process();
  context.own_sessions = std::move(own_sessions);
  context.night_forks = night_forks();
  context.codex_night_turns = codex_night_turns();
  return context;
}

// The plan's and the coordinator's context: the night runs' forks stay in, marked, since a fork at
// work still holds its workspace.
connectors::SourceContext plan_context(const Result<chat::ChatStore>& store) {
  return context_leaving_out(own_chat_sessions(store));
}

// The window's context, the night runs' sessions found among `runs`.
connectors::SourceContext sources_context_with(const Result<chat::ChatStore>& store,
                                               const recommendation::NightRuns& runs) {
  connectors::SourceContext context = plan_context(store);
  recommendation::NightForks forks;
  for (const auto& fork : context.night_forks) forks.insert(fork.first);
  context.own_sessions.merge(recommendation::night_run_sessions(forks, runs));
  return context;
}

}  // namespace

connectors::SourceContext sources_context(const Result<chat::ChatStore>& store) {
  return sources_context_with(store, dispatch::load_goal_runs());
}

connectors::SourceContext sources_context_at(const std::filesystem::path& store_path) {
  return context_leaving_out(own_chat_sessions_at(store_path));
}

recommendation::PlanSources plan_sources(const Result<chat::ChatStore>& store) {
  auto sources = recommendation::PlanSources::system([store] { return plan_context(store); });
  // Whether a refused run's work stands is the morning's to say.
  sources.load_night_runs = [] {
    auto runs = dispatch::load_goal_runs();
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().now_wall());
    night_coordinator::morning::settle_refusals(runs, night_coordinator::morning::provider_records(), now);
    return runs;
  };
  return sources;
}

namespace {

constexpr std::string_view kBriefUnread = "밤 작업 상태를 아침 브리핑에서 읽지 못했습니다: ";

// Each brief item with the workspace of its approved draft, or why the brief could not be read, and
// the sessions that the Claude runs among `runs` continue.
NightReading night_reading(const Result<night_coordinator::morning::BriefWithWorkspaces>& loaded,
                           const recommendation::NightRuns& runs) {
  NightReading night;
  for (const auto& run : runs) {
    if (run.surface == model::Provider::claude && run.source_session) night.continued[run.task_id] = *run.source_session;
  }
  if (!loaded) {
    night.warning = std::string(kBriefUnread) + loaded.error();
    return night;
  }
  const auto& items = loaded->brief.items;
  night.work.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    night.work.push_back({items[i], i < loaded->workspaces.size() ? loaded->workspaces[i] : std::string()});
  }
  return night;
}

}  // namespace

model::WorkspaceOverview workspace_overview(const Result<chat::ChatStore>& store, platform::WallTime now) {
  namespace morning = night_coordinator::morning;
  // One reading of the routes' runs serves the sessions left out and the brief.
  const recommendation::NightRuns runs = dispatch::load_goal_runs();
  auto records = morning::provider_records();
  records.goal_runs = [&runs] { return runs; };
  // The brief is mostly a walk of each working copy in flight: it is read while the readers read
  // the tools' stores.
  std::optional<Result<morning::BriefWithWorkspaces>> brief;
  const auto read_brief = [&]() noexcept {
    try {
      brief.emplace(morning::load_with_workspaces(records, now));
    } catch (const std::exception& error) {
      brief.emplace(fail(error.what()));
    } catch (...) {
      brief.emplace(fail("알 수 없는 오류로 멈췄습니다."));
    }
  };
  std::jthread reader;
  try {
    reader = std::jthread(read_brief);
  } catch (const std::system_error&) {
    read_brief();
  }
  return build_workspace_overview(sources_context_with(store, runs), default_readers(), [&] {
    if (reader.joinable()) reader.join();
    return night_reading(*brief, runs);
  });
}

Result<model::OvernightPlan> overnight_plan(const Result<chat::ChatStore>& store, double sleep_hours,
                                            platform::WallTime now) {
  return recommendation::build_overnight_plan_read_only(sleep_hours, plan_sources(store),
                                                        workspaces_held_by_live_nights(now));
}

chat::ToolSources chat_tool_sources(const Result<chat::ChatStore>& store) {
  chat::ToolSources sources;
  sources.overview = [store] {
    return workspace_overview(store, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                         platform::system_clock().now_wall()));
  };
  sources.overnight_plan = [store](double hours) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().now_wall());
    return overnight_plan(store, hours, now);
  };
  return sources;
}

}  // namespace keldane::app
