#include "app/own_chat_sessions.hpp"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "app/held_workspaces.hpp"
#include "app/night_forks.hpp"
#include "model/chat.hpp"
#include "model/json/fields.hpp"
#include "model/provider.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "night_coordinator/morning/refusal_settling.hpp"
#include "platform/clock.hpp"
#include "sources/tamsel_watch.hpp"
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

}  // namespace

connectors::SourceContext sources_context(const Result<chat::ChatStore>& store) {
  connectors::SourceContext context = plan_context(store);
  context.own_sessions.merge(night_run_sessions(context.night_forks));
  return context;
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

// Each brief item with the workspace of its approved draft, from the night's own ledger.
std::vector<control_board::NightWork> night_work_of(const model::MorningBrief& brief) {
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> workspaces;  // plan, draft
  std::vector<control_board::NightWork> night;
  for (const auto& item : brief.items) {
    auto plan = workspaces.find(item.plan_id);
    if (plan == workspaces.end()) {
      plan = workspaces.emplace(item.plan_id, std::map<std::string, std::string, std::less<>>{}).first;
      if (auto stored = night_coordinator::ledger::load(item.plan_id)) {
        for (const auto& lane : stored->lanes) {
          for (const auto& planned : lane.items) {
            const auto& draft = planned.approved.dispatch.draft;
            plan->second.emplace(draft.id, draft.workspace);
          }
        }
      }
    }
    const auto workspace = plan->second.find(item.draft_id);
    night.push_back({item, workspace != plan->second.end() ? workspace->second : std::string()});
  }
  return night;
}

}  // namespace

model::WorkspaceOverview workspace_overview(const Result<chat::ChatStore>& store, platform::WallTime now) {
  namespace morning = night_coordinator::morning;
  const auto brief = morning::load(morning::provider_records(), now);
  auto overview = build_workspace_overview(sources_context(store), default_readers(),
                                           brief ? night_work_of(*brief) : std::vector<control_board::NightWork>{});
  if (!brief) {
    overview.control_board.warnings.push_back(std::string(kBriefUnread) + brief.error());
    overview.tamsel_watch = tamsel_watch::build(overview.snapshot, overview.control_board,
                                                overview.context_index.warnings);
  }
  return overview;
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
