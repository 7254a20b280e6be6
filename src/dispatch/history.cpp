#include "dispatch/history.hpp"

#include <algorithm>
#include <iterator>

#include "claude_dispatch/ledger/run_records.hpp"
#include "codex_dispatch/ledger/run_records.hpp"
#include "hermes_dispatch/hermes_runs.hpp"
#include "platform/time_utils.hpp"

namespace keldane::dispatch {

namespace {

constexpr std::size_t kHistoryRuns = 20;

// RFC 3339 texts in UTC with one offset compare as text; a run without any time sorts last.
std::string_view sort_time(const model::NightRunRecord& run) {
  for (const auto* time : {&run.completed_at, &run.started_at, &run.created_at}) {
    if (*time) return **time;
  }
  return {};
}

}  // namespace

model::NightRunHistory merge_night_run_history(std::vector<RouteRuns> routes, const platform::Clock& clock) {
  model::NightRunHistory history;
  for (auto& route : routes) {
    std::ranges::move(route.runs, std::back_inserter(history.runs));
    std::ranges::move(route.warnings, std::back_inserter(history.warnings));
  }
  std::ranges::stable_sort(history.runs, std::ranges::greater{}, sort_time);
  if (history.runs.size() > kHistoryRuns) history.runs.resize(kHistoryRuns);
  history.generated_at = time_utils::now_rfc3339(clock);
  history.read_only = true;
  history.methodology =
      "Hermes 전용 보드, Codex provider rollout, Claude fork transcript와 로컬 실행 영수증을 읽기 전용으로 "
      "결합했습니다.";
  return history;
}

model::NightRunHistory load_night_run_history() {
  std::vector<RouteRuns> routes;
  routes.push_back(load_hermes_history());
  auto codex = codex_dispatch::ledger::load_history();
  routes.push_back({std::move(codex.runs), std::move(codex.warnings)});
  auto claude = claude_dispatch::ledger::load_history();
  routes.push_back({std::move(claude.runs), std::move(claude.warnings)});
  return merge_night_run_history(std::move(routes), platform::system_clock());
}

}  // namespace keldane::dispatch
