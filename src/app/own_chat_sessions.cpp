#include "app/own_chat_sessions.hpp"

#include <chrono>
#include <system_error>

#include "app/held_workspaces.hpp"
#include "app/night_forks.hpp"
#include "chat/store_own_threads.hpp"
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

}  // namespace

std::set<std::string, std::less<>> own_chat_sessions(const Result<chat::ChatStore>& store) {
  std::set<std::string, std::less<>> ids;
  if (!store) return ids;
  auto threads = chat::own_provider_threads(*store);
  if (!threads) return ids;
  for (const chat::OwnThread& thread : *threads) {
    ids.insert(std::string(model::tag(source_of(thread.provider))) + ":" + thread.native_id);
  }
  return ids;
}

connectors::SourceContext sources_context(const Result<chat::ChatStore>& store) {
  connectors::SourceContext context = connectors::SourceContext::from_process();
  context.own_sessions = own_chat_sessions(store);
  context.night_forks = night_forks();
  return context;
}

connectors::SourceContext sources_context_at(const std::filesystem::path& store_path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(store_path, error)) {
    connectors::SourceContext context = connectors::SourceContext::from_process();
    context.night_forks = night_forks();
    return context;
  }
  return sources_context(chat::ChatStore::open(store_path));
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
