// The coordinator and the morning over big working copies: three Git repositories of 10,000 files
// and 1,000 commits, each with a few changed and untracked files, generated once into bench/out.
// Measured: one tick that starts a run in each (three baseline captures), one tick that settles
// them (three final captures), and the morning brief of a night whose items hold both. Beside them,
// one capture and one capture after a run of a 5,003-file working copy with three nested
// repositories, next to a plain `git status` of the same copy: the goal is a capture within 1.2
// times the plain status. The same two again over the copy with 2,050 ignored files a build left,
// and a capture after a run over the copy with 50,000 ignored files in a virtual environment and
// node_modules, each looked at to its last file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "night_coordinator/worker/tick.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/process.hpp"
#include "sources/workspace_identity.hpp"

namespace keldane {
namespace {

using night_coordinator::CoordinatorItem;
using night_coordinator::CoordinatorItemState;
using night_coordinator::CoordinatorPlan;

constexpr int kFiles = 10'000;
constexpr int kCommits = 1'000;
constexpr int kRepositories = 3;

bool git(const std::filesystem::path& dir, std::vector<std::string> args, std::string input = {}) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/git";
  spec.args = {"-C", dir.string(), "-c", "user.name=Night", "-c", "user.email=night@example.invalid"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  if (!input.empty()) {
    spec.stdin_mode = platform::InputMode::Bytes;
    spec.stdin_bytes = std::move(input);
  }
  const auto ran = platform::run(spec, std::chrono::minutes(5));
  return ran && ran->success();
}

std::string file_path(int n) { return "src/m" + std::to_string(n % 100) + "/f" + std::to_string(n) + ".txt"; }

// The first commit adds every file; each later one rewrites ten of them.
std::string fast_import_stream(int files = kFiles, int commits = kCommits) {
  std::string out;
  for (int commit = 1; commit <= commits; ++commit) {
    out += "commit refs/heads/main\ncommitter Night <night@example.invalid> " + std::to_string(1'700'000'000 + commit * 60) +
           " +0000\ndata 12\ncommit " + std::to_string(10'000 + commit).substr(1) + "\n";
    const auto add = [&](int n) {
      const std::string data = "file " + std::to_string(n) + " at commit " + std::to_string(commit) + "\n";
      out += "M 100644 inline " + file_path(n) + "\ndata " + std::to_string(data.size()) + "\n" + data + "\n";
    };
    if (commit == 1) {
      for (int n = 0; n < files; ++n) add(n);
    } else {
      for (int k = 0; k < 10; ++k) add((commit * 37 + k * 1009) % files);
    }
  }
  return out;
}

bool generate(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::remove(dir.string() + ".ready", ignored);
  std::filesystem::create_directories(dir);
  if (!git(dir, {"init", "-q"}) || !git(dir, {"symbolic-ref", "HEAD", "refs/heads/main"}) ||
      !git(dir, {"fast-import", "--quiet"}, fast_import_stream()) || !git(dir, {"reset", "-q", "--hard"})) {
    return false;
  }
  // What a night leaves behind: edits not yet committed and new files.
  for (int n = 0; n < 20; ++n) std::ofstream(dir / file_path(n * 487)) << "edited " << n << "\n";
  for (int n = 0; n < 5; ++n) std::ofstream(dir / ("notes-" + std::to_string(n) + ".md")) << "note\n";
  // Beside the repository, so that its status holds only the edits above.
  std::ofstream(dir.string() + ".ready") << "ready\n";
  return true;
}

// The cached repositories, generated on first use.
const std::vector<std::string>& repositories() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    const auto cache = std::filesystem::path(KELDANE_BENCH_OUT_DIR) / "night-git";
    for (int n = 0; n < kRepositories; ++n) {
      const auto dir = cache / ("repository-" + std::to_string(n));
      if (!std::filesystem::exists(dir.string() + ".ready") && !generate(dir)) std::abort();
      out.push_back(dir.string());
    }
    return out;
  }();
  return paths;
}

// A new repository at `dir` whose one commit on main holds 5,000 files, checked out.
void commit_5000_files(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir);
  if (!git(dir, {"init", "-q"}) || !git(dir, {"symbolic-ref", "HEAD", "refs/heads/main"}) ||
      !git(dir, {"fast-import", "--quiet"}, fast_import_stream(5'000, 1)) || !git(dir, {"reset", "-q", "--hard"})) {
    std::abort();
  }
}

// 5,000 files of one commit and three nested repositories of one file each, with a few edits and
// new files, generated once.
const std::string& five_thousand() {
  static const std::string path = [] {
    const auto dir = std::filesystem::path(KELDANE_BENCH_OUT_DIR) / "night-git" / "five-thousand";
    if (std::filesystem::exists(dir.string() + ".ready")) return dir.string();
    commit_5000_files(dir);
    for (int n = 0; n < 3; ++n) {
      const auto nested = dir / ("nested-" + std::to_string(n));
      std::filesystem::create_directories(nested);
      std::ofstream(nested / "lib.txt") << "nested " << n << "\n";
      if (!git(nested, {"init", "-q"}) || !git(nested, {"add", "lib.txt"}) || !git(nested, {"commit", "-q", "-m", "lib"})) {
        std::abort();
      }
    }
    for (int n = 0; n < 20; ++n) std::ofstream(dir / file_path(n * 241)) << "edited " << n << "\n";
    for (int n = 0; n < 5; ++n) std::ofstream(dir / ("notes-" + std::to_string(n) + ".md")) << "note\n";
    std::ofstream(dir.string() + ".ready") << "ready\n";
    return dir.string();
  }();
  return path;
}

// The 5,000-file copy with what builds leave: an ignored build folder of 2,000 files in 20 folders and
// 50 ignored logs at the top, generated once.
const std::string& five_thousand_with_ignored() {
  static const std::string path = [] {
    const auto dir = std::filesystem::path(KELDANE_BENCH_OUT_DIR) / "night-git" / "five-thousand-ignored";
    if (std::filesystem::exists(dir.string() + ".ready")) return dir.string();
    commit_5000_files(dir);
    std::ofstream(dir / ".git/info/exclude") << "build/\n*.log\n";
    for (int n = 0; n < 2'000; ++n) {
      const auto folder = dir / "build" / ("part-" + std::to_string(n % 20));
      std::filesystem::create_directories(folder);
      std::ofstream(folder / ("out-" + std::to_string(n) + ".o")) << "object " << n << "\n";
    }
    for (int n = 0; n < 50; ++n) std::ofstream(dir / ("run-" + std::to_string(n) + ".log")) << "log\n";
    for (int n = 0; n < 20; ++n) std::ofstream(dir / file_path(n * 241)) << "edited " << n << "\n";
    std::ofstream(dir.string() + ".ready") << "ready\n";
    return dir.string();
  }();
  return path;
}

// The same copy with an ignored virtual environment and node_modules of 25,000 files each, every
// file of which a capture looks at (by its status only).
const std::string& five_thousand_with_large_ignored() {
  static const std::string path = [] {
    const auto dir = std::filesystem::path(KELDANE_BENCH_OUT_DIR) / "night-git" / "five-thousand-large-ignored";
    if (std::filesystem::exists(dir.string() + ".ready")) return dir.string();
    commit_5000_files(dir);
    std::ofstream(dir / ".git/info/exclude") << ".venv/\nnode_modules/\n";
    for (const char* top : {".venv/lib/site-packages", "node_modules"}) {
      for (int n = 0; n < 25'000; ++n) {
        const auto folder = dir / top / ("pkg-" + std::to_string(n / 100)) / "lib";
        if (n % 100 == 0) std::filesystem::create_directories(folder);
        std::ofstream(folder / ("m-" + std::to_string(n) + ".py")) << "x = " << n << "\n";
      }
    }
    std::ofstream(dir.string() + ".ready") << "ready\n";
    return dir.string();
  }();
  return path;
}

// Points the data folder at a fresh folder while it lives.
struct DataHome {
  DataHome() {
    if (const char* was = ::getenv("XDG_DATA_HOME")) previous = was;
    std::string pattern = (std::filesystem::temp_directory_path() / "keldane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root = pattern;
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  ~DataHome() {
    if (previous) {
      ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::filesystem::path root;
  std::optional<std::string> previous;
};

CoordinatorItem item(const std::string& draft_id, const std::string& workspace) {
  CoordinatorItem out;
  auto& approved = out.approved;
  auto& draft = approved.dispatch.draft;
  draft.id = draft_id;
  draft.project = "project-" + draft_id;
  draft.route_id = "route-" + draft_id;
  draft.workspace = workspace;
  draft.time_budget_hours = 2;
  draft.goal = "Finish " + draft_id;
  draft.prompt = "Overnight goal\nFinish " + draft_id;
  draft.approval_required = true;
  draft.dispatch_supported = true;
  auto& preflight = approved.dispatch.preflight;
  preflight.draft_id = draft_id;
  preflight.state = model::DispatchPreflightState::ready_for_approval;
  preflight.surface = model::Provider::claude;
  preflight.idempotency_key = "kdl-bench-" + draft_id;
  preflight.read_only = true;
  approved.time_budget_hours = 2;
  return out;
}

// One Claude item per repository, each in its own lane.
CoordinatorPlan plan(const std::string& id, platform::WallTime approved_at) {
  CoordinatorPlan out;
  out.idempotency_key = id;
  out.approved_at = approved_at;
  out.deadline_at = approved_at + std::chrono::hours(8);
  out.updated_at = approved_at;
  out.state = "running";
  for (int n = 0; n < kRepositories; ++n) {
    out.lanes.push_back({model::CapacityPool::api_credits, {item(std::to_string(n), repositories()[n])}});
  }
  return out;
}

// Routes that start every run at `began` and report each as `status`.
night_coordinator::worker::TickServices services(const std::string& status, platform::WallTime began) {
  night_coordinator::worker::TickServices out;
  out.load_run_records = [status, began](model::Provider surface, std::string_view key,
                                         const std::optional<std::string>&) -> Result<std::vector<model::NightRunRecord>> {
    model::NightRunRecord record;
    record.surface = surface;
    record.idempotency_key = std::string(key);
    record.status = status;
    record.created_at = platform::format_rfc3339(began);
    return std::vector<model::NightRunRecord>{record};
  };
  out.start_run = [](model::ApprovedDispatch approved, const model::ExecutionRoute&) -> Result<model::DispatchReceipt> {
    model::DispatchReceipt receipt;
    receipt.draft_id = approved.draft.id;
    receipt.idempotency_key = approved.preflight.idempotency_key;
    receipt.state = model::DispatchReceiptState::started;
    return receipt;
  };
  out.load_routes = [](std::span<const model::ResourceBudget>, platform::WallTime) {
    model::ExecutionRouteInventory inventory;
    for (int n = 0; n < kRepositories; ++n) {
      model::ExecutionRoute route;
      route.id = "route-" + std::to_string(n);
      route.surface = model::Provider::claude;
      inventory.routes.push_back(route);
    }
    return inventory;
  };
  out.load_budget = [](model::Provider provider) {
    model::ResourceBudget budget;
    budget.provider = provider;
    budget.state = model::ResourceState::ready;
    budget.windows.push_back({"5h", 10.0, std::nullopt});
    return budget;
  };
  out.live_session_keys = [] { return std::vector<std::string>{}; };
  out.workspace_key = workspace_identity::key;
  return out;
}

platform::WallTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now()));
}

// The plan after its first tick: every item running with its baseline.
CoordinatorPlan started_plan(const std::string& id, platform::WallTime approved_at) {
  auto out = plan(id, approved_at);
  if (!night_coordinator::ledger::claim(out)) std::abort();
  if (!night_coordinator::worker::tick(out, approved_at, services("running", approved_at))) std::abort();
  return out;
}

void BM_TickStartsThreeRunsIn10kFileRepositories(benchmark::State& state) {
  repositories();
  const DataHome here;
  const auto approved_at = now() - std::chrono::minutes(1);
  auto pending = plan("kdl-portfolio-00000000000000000001", approved_at);
  if (!night_coordinator::ledger::claim(pending)) std::abort();
  const auto fake = services("running", approved_at);
  for (auto _ : state) {
    auto fresh = pending;
    benchmark::DoNotOptimize(night_coordinator::worker::tick(fresh, approved_at, fake));
  }
}
BENCHMARK(BM_TickStartsThreeRunsIn10kFileRepositories)->Unit(benchmark::kMillisecond);

void BM_TickSettlesThreeRunsIn10kFileRepositories(benchmark::State& state) {
  repositories();
  const DataHome here;
  const auto approved_at = now() - std::chrono::hours(1);
  const auto running = started_plan("kdl-portfolio-00000000000000000002", approved_at);
  const auto fake = services("done", approved_at);
  for (auto _ : state) {
    auto fresh = running;
    benchmark::DoNotOptimize(night_coordinator::worker::tick(fresh, approved_at + std::chrono::minutes(30), fake));
  }
}
BENCHMARK(BM_TickSettlesThreeRunsIn10kFileRepositories)->Unit(benchmark::kMillisecond);

// Three items still running (captured afresh on every load) and three settled (stored evidence).
void BM_MorningBriefOver10kFileRepositories(benchmark::State& state) {
  repositories();
  const DataHome here;
  const auto approved_at = now() - std::chrono::hours(2);
  auto night = started_plan("kdl-portfolio-00000000000000000003", approved_at);
  auto settled = night;
  const auto settles = approved_at + std::chrono::minutes(30);
  if (!night_coordinator::worker::tick(settled, settles, services("done", approved_at))) std::abort();
  for (std::size_t lane = 0; lane < settled.lanes.size(); ++lane) {
    auto done = settled.lanes[lane].items[0];
    done.approved.dispatch.draft.id += "-settled";
    done.approved.dispatch.preflight.draft_id = done.approved.dispatch.draft.id;
    done.approved.dispatch.preflight.idempotency_key += "-settled";
    night.lanes[lane].items.insert(night.lanes[lane].items.begin(), done);
  }
  if (!night_coordinator::ledger::update(night)) std::abort();

  night_coordinator::morning::RunRecords records;
  records.runs = [](model::Provider, std::string_view, const std::optional<std::string>&)
      -> Result<std::vector<model::NightRunRecord>> { return std::vector<model::NightRunRecord>{}; };
  records.detail = [](model::Provider, std::string_view, const std::optional<std::string>&)
      -> Result<model::NightRunDetail> { return fail("no detail"); };
  const auto at = approved_at + std::chrono::hours(1);
  for (auto _ : state) {
    auto brief = night_coordinator::morning::load(records, at);
    if (!brief) std::abort();
    benchmark::DoNotOptimize(brief);
  }
}
BENCHMARK(BM_MorningBriefOver10kFileRepositories)->Unit(benchmark::kMillisecond);

// What the user's own Git costs over the same copy: the yardstick of the two below.
void BM_PlainGitStatusOf5kFiles(benchmark::State& state) {
  const auto& dir = five_thousand();
  for (auto _ : state) {
    if (!git(dir, {"status", "--porcelain=v2", "-z", "--untracked-files=all"})) std::abort();
  }
}
BENCHMARK(BM_PlainGitStatusOf5kFiles)->Unit(benchmark::kMillisecond);

void capture_over(benchmark::State& state, const std::string& dir) {
  const DataHome here;
  for (auto _ : state) {
    auto snapshot = night_coordinator::workspace_evidence::capture(dir, now());
    if (!snapshot.status_observed) std::abort();
    benchmark::DoNotOptimize(snapshot);
  }
}

void capture_after_over(benchmark::State& state, const std::string& dir) {
  const DataHome here;
  const auto baseline = night_coordinator::workspace_evidence::capture(dir, now());
  if (!baseline.status_observed) std::abort();
  for (auto _ : state) {
    auto snapshot = night_coordinator::workspace_evidence::capture_after(dir, baseline, now());
    if (!snapshot.status_observed) std::abort();
    benchmark::DoNotOptimize(snapshot);
  }
}

void BM_CaptureOf5kFiles(benchmark::State& state) { capture_over(state, five_thousand()); }
BENCHMARK(BM_CaptureOf5kFiles)->Unit(benchmark::kMillisecond);

void BM_CaptureAfterOf5kFiles(benchmark::State& state) { capture_after_over(state, five_thousand()); }
BENCHMARK(BM_CaptureAfterOf5kFiles)->Unit(benchmark::kMillisecond);

// The same over a copy whose build left 2,050 ignored files: what recording them costs.
void BM_CaptureOf5kFilesWithIgnored(benchmark::State& state) { capture_over(state, five_thousand_with_ignored()); }
BENCHMARK(BM_CaptureOf5kFilesWithIgnored)->Unit(benchmark::kMillisecond);

void BM_CaptureAfterOf5kFilesWithIgnored(benchmark::State& state) {
  capture_after_over(state, five_thousand_with_ignored());
}
BENCHMARK(BM_CaptureAfterOf5kFilesWithIgnored)->Unit(benchmark::kMillisecond);

void BM_CaptureAfterOf5kFilesWith50kIgnored(benchmark::State& state) {
  capture_after_over(state, five_thousand_with_large_ignored());
}
BENCHMARK(BM_CaptureAfterOf5kFilesWith50kIgnored)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldane
