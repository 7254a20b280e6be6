#include "app/own_chat_sessions.hpp"

#include <chrono>

#include "app/held_workspaces.hpp"
#include "app/night_forks.hpp"
#include "model/chat.hpp"
#include "model/json/fields.hpp"
#include "model/provider.hpp"
#include "platform/clock.hpp"
#include "sources/workspace_overview.hpp"

namespace keldane::app {

namespace {

model::Provider source_of(model::ChatProvider provider) {
  switch (provider) {
    case model::ChatProvider::codex_subscription: return model::Provider::codex;
    case model::ChatProvider::claude_subscription: return model::Provider::claude;
  }
  return model::Provider::codex;
}

// Read where it lies, as a tool's store is read: each snapshot reads this, and a read creates and
// changes nothing, not even in the app's own folder.
Result<std::set<std::string, std::less<>>> read_own_sessions(const std::filesystem::path& store_path) {
  auto db = KELDANE_TRY(connectors::open_read_only_sqlite(store_path));
  auto query = KELDANE_TRY(connectors::SqliteStatement::prepare(
      db.get(), "SELECT provider, native_session_id FROM operator_chat_sessions WHERE native_session_id IS NOT NULL"));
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

}  // namespace

std::set<std::string, std::less<>> own_chat_sessions(const Result<chat::ChatStore>& store) {
  if (!store) return {};
  return own_chat_sessions_at(store->path());
}

std::set<std::string, std::less<>> own_chat_sessions_at(const std::filesystem::path& store_path) {
  auto present = connectors::store_file_present(store_path);
  if (!present || !*present) return {};
  auto ids = read_own_sessions(store_path);
  return ids ? std::move(*ids) : std::set<std::string, std::less<>>{};
}

connectors::SourceContext sources_context(const Result<chat::ChatStore>& store) {
  return sources_context_at(store ? store->path() : std::filesystem::path());
}

connectors::SourceContext sources_context_at(const std::filesystem::path& store_path) {
  connectors::SourceContext context = connectors::SourceContext::from_process();
  context.own_sessions = own_chat_sessions_at(store_path);
  context.night_forks = night_forks();
  return context;
}

recommendation::PlanSources plan_sources(const Result<chat::ChatStore>& store) {
  return recommendation::PlanSources::system([store] { return sources_context(store); });
}

Result<model::OvernightPlan> overnight_plan(const Result<chat::ChatStore>& store, double sleep_hours,
                                            platform::WallTime now) {
  return recommendation::build_overnight_plan_read_only(sleep_hours, plan_sources(store),
                                                        workspaces_held_by_live_nights(now));
}

chat::ToolSources chat_tool_sources(const Result<chat::ChatStore>& store) {
  chat::ToolSources sources;
  sources.overview = [store] { return build_workspace_overview(sources_context(store), default_readers()); };
  sources.overnight_plan = [store](double hours) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().now_wall());
    return overnight_plan(store, hours, now);
  };
  return sources;
}

}  // namespace keldane::app
