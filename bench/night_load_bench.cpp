// The morning brief and the overview during a night, on a small generated home, with 0, 3 and 10
// items in flight: each item running in a working copy of its own (200 files, a change made by the
// run), the coordinator holding the plan's lease. A load runs no Git of its own while the items'
// files stand: the goal is the overview with 10 items in flight within 1.2 times the one with none.
// The first look at each item (Git once per item) is measured apart.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/own_chat_sessions.hpp"
#include "heavy_home/heavy_home.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "night_coordinator/morning/file_state.hpp"
#include "night_coordinator/morning/kept_observation.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace keldane {
namespace {

namespace fs = std::filesystem;
using night_coordinator::CoordinatorItem;
using night_coordinator::CoordinatorItemState;
using night_coordinator::CoordinatorPlan;

constexpr int kMostInFlight = 10;
constexpr int kFilesPerWorkspace = 200;

platform::WallTime wall_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/git";
  spec.args = {"-C", dir.string(), "-c", "user.name=Night", "-c", "user.email=night@example.invalid"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  const auto ran = platform::run(spec, std::chrono::minutes(1));
  return ran && ran->success();
}

fs::path make_workspace(const fs::path& dir) {
  fs::create_directories(dir / "src");
  for (int n = 0; n < kFilesPerWorkspace; ++n) {
    std::ofstream(dir / "src" / ("f" + std::to_string(n) + ".txt")) << "file " << n << "\n";
  }
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "start"});
  return fs::canonical(dir);
}

CoordinatorItem running_item(int n, const fs::path& workspace, platform::WallTime started) {
  CoordinatorItem out;
  const auto id = "w" + std::to_string(n);
  auto& approved = out.approved;
  approved.dispatch.draft.id = id;
  approved.dispatch.draft.project = "project-" + id;
  approved.dispatch.draft.route_id = "route-" + id;
  approved.dispatch.draft.workspace = workspace.string();
  approved.dispatch.draft.time_budget_hours = 2;
  approved.dispatch.draft.goal = "Finish the migration of " + id;
  approved.dispatch.draft.prompt = "Overnight goal\nFinish the migration of " + id;
  approved.dispatch.draft.approval_required = true;
  approved.dispatch.draft.dispatch_supported = true;
  approved.dispatch.preflight.draft_id = id;
  approved.dispatch.preflight.state = model::DispatchPreflightState::ready_for_approval;
  approved.dispatch.preflight.surface = model::Provider::claude;
  approved.dispatch.preflight.idempotency_key = "kdl-bench-load-" + id;
  approved.dispatch.preflight.read_only = true;
  approved.time_budget_hours = 2;
  out.state = CoordinatorItemState::running;
  out.started_at = started;
  out.workspace_baseline = night_coordinator::workspace_evidence::capture(workspace.string(), started);
  return out;
}

// Points HOME and the XDG folders at the generated home, and the data folder at one night's, while
// it lives.
class Environment {
 public:
  Environment(const fs::path& home, const fs::path& data) {
    set("HOME", home);
    set("XDG_CONFIG_HOME", home / ".config");
    set("XDG_CACHE_HOME", home / ".cache");
    set("XDG_STATE_HOME", home / ".local/state");
    set("XDG_DATA_HOME", data);
  }
  ~Environment() {
    for (const auto& [name, value] : previous_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  void set(const std::string& name, const fs::path& value) {
    const char* was = ::getenv(name.c_str());
    previous_.emplace(name, was ? std::optional<std::string>(was) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::map<std::string, std::optional<std::string>> previous_;
};

// One home, one data folder per count of items in flight (the count's night the only one there), the
// coordinator's leases held.
class NightHome {
 public:
  NightHome() {
    std::string pattern = (fs::temp_directory_path() / "keldane-night-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    heavy_home::Shape shape;
    shape.scale = 0.05;
    shape.big_transcripts = 0;
    shape.now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    heavy_home::generate(root_, shape);
    std::vector<fs::path> workspaces;
    for (int n = 0; n < kMostInFlight; ++n) workspaces.push_back(make_workspace(home() / "work" / ("w" + std::to_string(n))));

    const auto approved = wall_now() - std::chrono::hours(1);
    for (const int count : {0, 3, kMostInFlight}) {
      const Environment here(home(), data(count));
      static_cast<void>(platform::create_private_dirs(data(count)));
      if (count == 0) continue;
      CoordinatorPlan plan;
      char id[40];
      std::snprintf(id, sizeof id, "kdl-portfolio-%020d", count);
      plan.idempotency_key = id;
      plan.approved_at = approved;
      plan.deadline_at = approved + std::chrono::hours(8);
      plan.updated_at = approved;
      plan.state = "running";
      night_coordinator::CoordinatorLane lane{model::CapacityPool::claude_subscription, {}};
      for (int n = 0; n < count; ++n) lane.items.push_back(running_item(n, workspaces[n], approved));
      plan.lanes.push_back(std::move(lane));
      if (auto claimed = night_coordinator::ledger::claim(plan); !claimed) {
        std::fprintf(stderr, "the night of %d items could not be written: %s\n", count, claimed.error().c_str());
      }
      if (auto lease = night_coordinator::ledger::acquire_lease(plan.idempotency_key)) leases_.push_back(std::move(*lease));
    }
    // What each run changed, then time for the files to settle before the first look.
    for (int n = 0; n < kMostInFlight; ++n) {
      std::ofstream(workspaces[n] / "src" / "f1.txt", std::ios::app) << "changed by the run\n";
      std::ofstream(workspaces[n] / "NOTES.md") << "new\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  ~NightHome() {
    leases_.clear();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  NightHome(const NightHome&) = delete;
  NightHome& operator=(const NightHome&) = delete;

  fs::path home() const { return root_ / "home"; }
  fs::path data(int count) const { return root_ / ("data-" + std::to_string(count)); }

 private:
  fs::path root_;
  std::vector<platform::FileLease> leases_;
};

NightHome& night_home() {
  static NightHome instance;
  return instance;
}

void BM_MorningBriefInFlight(benchmark::State& state) {
  auto& night = night_home();
  const Environment here(night.home(), night.data(static_cast<int>(state.range(0))));
  const auto records = night_coordinator::morning::provider_records();
  // The first look at each item is measured apart (BM_MorningBriefFirstLook).
  benchmark::DoNotOptimize(night_coordinator::morning::load(records, wall_now()));
  for (auto _ : state) benchmark::DoNotOptimize(night_coordinator::morning::load(records, wall_now()));
}
BENCHMARK(BM_MorningBriefInFlight)->Arg(0)->Arg(3)->Arg(kMostInFlight)->Unit(benchmark::kMillisecond);

void BM_OverviewInFlight(benchmark::State& state) {
  auto& night = night_home();
  const Environment here(night.home(), night.data(static_cast<int>(state.range(0))));
  const auto store = chat::ChatStore::open(platform::chat_store_path());
  benchmark::DoNotOptimize(app::workspace_overview(store, wall_now()));
  for (auto _ : state) benchmark::DoNotOptimize(app::workspace_overview(store, wall_now()));
}
BENCHMARK(BM_OverviewInFlight)->Arg(0)->Arg(3)->Arg(kMostInFlight)->Unit(benchmark::kMillisecond);

// One walk of one item's files (its working copy and Git folder), which each load makes of each item
// in flight: what an item costs a load when its kept observation serves.
void BM_MorningBriefFileStateWalk(benchmark::State& state) {
  auto& night = night_home();
  const fs::path tops[] = {night.home() / "work" / "w0"};
  const fs::path stores[] = {night.home() / "work" / "w0" / ".git" / "objects"};
  for (auto _ : state) benchmark::DoNotOptimize(night_coordinator::morning::file_state(tops, stores));
}
BENCHMARK(BM_MorningBriefFileStateWalk)->Unit(benchmark::kMicrosecond);

// Nothing kept: Git looks at every item in flight once.
void BM_MorningBriefFirstLook(benchmark::State& state) {
  auto& night = night_home();
  const Environment here(night.home(), night.data(static_cast<int>(state.range(0))));
  const auto records = night_coordinator::morning::provider_records();
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(night_coordinator::morning::kept_observations_dir(), ignored);
    state.ResumeTiming();
    benchmark::DoNotOptimize(night_coordinator::morning::load(records, wall_now()));
  }
}
BENCHMARK(BM_MorningBriefFirstLook)->Arg(kMostInFlight)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldane
