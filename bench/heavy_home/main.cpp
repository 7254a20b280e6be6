// load_snapshot and load_workspace_overview over a generated home of a heavy user, run through
// keldane-invoke as the window would run them, next to plain loops that read the same bytes.
//
//   keldane_heavy_home_bench [--scale X] [--big N] [--big-mib M] [--grok N] [--runs N] [--root DIR] [--keep] [--plan]
//                           [--crash] [--crash-log-kib K]
//
// --grok N puts N Grok sessions in the home (100000 is a heavy Grok user's), whatever the scale.
//
// --crash measures load_snapshot on the home left as after a crash (a -wal and -shm beside every
// store) against the same home closed cleanly, in pairs, and what each snapshot wrote. Each log holds
// one small transaction, or about K KiB with --crash-log-kib K (4000 is a log that SQLite's default
// automatic checkpoint would just not yet have moved).
//
// --plan measures generate_overnight_plan (sleep 8 h) next to load_workspace_overview instead, warm,
// with fake tools in the home that report usage and make every route ready, so the plan runs its
// usage probes and scores real candidates.
//
// --scale 1 is the full home (3,000 Claude transcripts, 5,000 Codex threads, ...); --scale 0.05
// --big-mib 16 is a quick run. --root DIR keeps the home in DIR and reuses it when it is already
// there. --breakdown only times each reader and piece in-process (where the time goes). Not a
// test: ctest never runs it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "crash_layout.hpp"
#include "heavy_home.hpp"
#include "model/board.hpp"
#include "model/json/json.hpp"
#include "model/plan.hpp"
#include "model/session.hpp"

namespace keldane::heavy_home {
namespace {

constexpr int kChildLimitSeconds = 600;

struct Options {
  Shape shape;
  int runs = 5;
  std::optional<fs::path> root;
  bool keep = false;
  bool breakdown_only = false;
  bool plan = false;
  bool crash = false;
  int crash_log_kib = 0;
  std::string invoke = KELDANE_INVOKE_PATH;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Measured {
  ChildRun cold;
  std::vector<ChildRun> warm;

  double warm_wall() const { return median(of(&ChildRun::wall_ms)); }
  double warm_cpu() const { return median(of(&ChildRun::cpu_ms)); }
  double warm_min() const {
    auto times = of(&ChildRun::wall_ms);
    return times.empty() ? 0 : *std::min_element(times.begin(), times.end());
  }
  double warm_max() const {
    auto times = of(&ChildRun::wall_ms);
    return times.empty() ? 0 : *std::max_element(times.begin(), times.end());
  }
  long peak_rss_kib() const {
    long peak = cold.max_rss_kib;
    for (const auto& run : warm) peak = std::max(peak, run.max_rss_kib);
    return peak;
  }

 private:
  std::vector<double> of(double ChildRun::*field) const {
    std::vector<double> values;
    for (const auto& run : warm) values.push_back(run.*field);
    return values;
  }
};

Millis unix_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

enum class BigTranscripts { heavy, light };

class Bench {
 public:
  Bench(Options options, fs::path self) : options_(std::move(options)), self_(std::move(self)) {}

  int run();

 private:
  int run_plan();
  int run_crash();
  void install_plan_tools() const;
  fs::path home() const { return home_of(root_); }
  fs::path out_file(std::string_view name) const { return root_ / "out" / (std::string(name) + ".out"); }

  std::vector<std::string> environment() const {
    return {"HOME=" + home().string(),
            "XDG_DATA_HOME=" + (home() / ".local/share").string(),
            "XDG_CONFIG_HOME=" + (home() / ".config").string(),
            "XDG_CACHE_HOME=" + (home() / ".cache").string(),
            "XDG_STATE_HOME=" + (home() / ".local/state").string(),
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "LANG=C.UTF-8"};
  }

  std::vector<std::string> command(std::string_view name) const {
    if (name == "plain_snapshot" || name == "plain_overview") {
      return {self_.string(), "--plain", name == "plain_snapshot" ? "snapshot" : "overview", root_.string()};
    }
    if (name == "generate_overnight_plan") return {options_.invoke, std::string(name), R"({"sleepHours":8})"};
    // The app's start and nothing else: a command that finds nothing to do.
    if (name == "start_only") return {options_.invoke, "cancel_dispatch_approval", R"({"approvalId":"bench-none"})"};
    return {options_.invoke, std::string(name), "{}"};
  }

  ChildRun once(std::string_view name) { return once_to(name, out_file(name)); }

  ChildRun once_to(std::string_view name, const fs::path& answer) {
    ChildRun run = run_child(command(name), environment(), answer, root_ / "out" / "stderr.txt", kChildLimitSeconds);
    if (run.exit_code != 0) {
      std::ifstream err(root_ / "out" / "stderr.txt");
      std::fprintf(stderr, "%.*s failed (%d): %s\n", int(name.size()), name.data(), run.exit_code,
                   std::string(std::istreambuf_iterator<char>(err), {}).c_str());
      std::exit(1);
    }
    return run;
  }

  void prepare_home();
  void measure_cold(const std::vector<std::string_view>& names);
  void measure_warm(const std::vector<std::string_view>& names, std::vector<Measured>& into);
  void put_big(BigTranscripts which);
  void check_answers();
  int print_answers() const;
  void print_table();

  Options options_;
  fs::path self_;
  fs::path root_;
  bool generated_ = false;
  std::string cold_method_;
  double generation_s_ = 0;
  long floor_rss_kib_ = 0;
  std::vector<Measured> heavy_ = std::vector<Measured>(4);  // snapshot, overview, plain snapshot, plain overview
  std::vector<Measured> light_ = std::vector<Measured>(2);  // the first two with the big transcripts made light
};

void Bench::prepare_home() {
  if (options_.root) {
    root_ = *options_.root;
    fs::create_directories(root_);
  } else {
    std::string pattern = (fs::temp_directory_path() / "keldane-heavy-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root_ = pattern;
  }
  fs::create_directories(root_ / "out");
  if (fs::exists(root_ / "manifest.tsv")) {
    std::printf("reusing the home in %s\n", root_.c_str());
    return;
  }
  options_.shape.now = unix_now();
  std::printf("generating the home in %s ...\n", root_.c_str());
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const bool written = in_forked_child([&] {
    generate(root_, options_.shape);
    return 0;
  });
  if (!written) {
    std::fprintf(stderr, "generating the home failed\n");
    std::exit(1);
  }
  generation_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  generated_ = true;
}

void Bench::measure_cold(const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    cold_method_ = drop_cached_pages(home());
    heavy_[i].cold = once(names[i]);
  }
}

void Bench::measure_warm(const std::vector<std::string_view>& names, std::vector<Measured>& into) {
  for (const auto name : names) once(name);  // warms the cache after a swap
  for (int r = 0; r < options_.runs; ++r) {
    for (std::size_t i = 0; i < names.size(); ++i) into[i].warm.push_back(once(names[i]));
  }
}

// Swaps each big transcript for the light copy of the same session, or back.
void Bench::put_big(BigTranscripts which) {
  for (const BigTranscript& big : load_manifest(root_).big) {
    if (which == BigTranscripts::light) {
      fs::rename(big.in_home, big.heavy_stash);
      fs::rename(big.light_stash, big.in_home);
    } else {
      fs::rename(big.in_home, big.light_stash);
      fs::rename(big.heavy_stash, big.in_home);
    }
  }
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Bench::check_answers() {
  if (!in_forked_child([this] { return print_answers(); })) std::exit(1);
}

int Bench::print_answers() const {
  const std::string snapshot_text = read_text(out_file("load_snapshot"));
  auto snapshot = json::read_text<model::Snapshot>(snapshot_text);
  if (!snapshot) {
    std::fprintf(stderr, "load_snapshot answered something unreadable: %s\n", snapshot.error().c_str());
    return 1;
  }
  std::printf("\nload_snapshot answer: %zu sessions (%.1f MiB of JSON); the home holds %d distinct sessions\n",
              snapshot->sessions.size(), double(snapshot_text.size()) / (1 << 20), options_.shape.sessions());
  for (const auto& summary : snapshot->providers) {
    std::printf("  %-9s %-8s %6llu sessions  %s\n", std::string(model::tag(summary.provider)).c_str(),
                json::to_compact(summary.state).c_str(),
                static_cast<unsigned long long>(summary.session_count), summary.message.value_or("").c_str());
  }
  const std::string overview_text = read_text(out_file("load_workspace_overview"));
  auto overview = json::read_text<model::WorkspaceOverview>(overview_text);
  if (!overview) {
    std::fprintf(stderr, "load_workspace_overview answered something unreadable: %s\n", overview.error().c_str());
    return 1;
  }
  std::size_t excerpts = 0;
  for (const auto& project : overview->context_index.projects) excerpts += project.excerpts.size();
  std::printf("load_workspace_overview answer: %zu projects with %zu excerpts, %zu board items, %zu board warnings, "
              "%zu excerpt warnings (%.1f MiB of JSON)\n",
              overview->context_index.projects.size(), excerpts, overview->control_board.items.size(),
              overview->control_board.warnings.size(), overview->context_index.warnings.size(),
              double(overview_text.size()) / (1 << 20));
  for (const auto& warning : overview->context_index.warnings) std::printf("  excerpt warning: %s\n", warning.c_str());
  return 0;
}

void row(const char* name, const Measured& m, bool cold) {
  char cold_text[32] = "-";
  if (cold) std::snprintf(cold_text, sizeof cold_text, "%.0f", m.cold.wall_ms);
  const std::string spread = std::to_string(long(m.warm_min())) + "-" + std::to_string(long(m.warm_max()));
  std::printf("%-46s %8s %9.0f %13s %9.0f %9.1f\n", name, cold_text, m.warm_wall(), spread.c_str(), m.warm_cpu(),
              double(m.peak_rss_kib()) / 1024.0);
}

void verdict(const char* what, double value, double limit) {
  std::printf("  %-62s %6.2fx  (target <= %.2fx)  %s\n", what, value, limit, value <= limit ? "met" : "MISSED");
}

// Memory that grew with the length of a transcript would grow by a good part of the big transcripts'
// size; what one line costs (the line and what is parsed from it) is allowed.
void memory_verdict(const char* command, const Measured& heavy, const Measured& light, double big_mib) {
  const double with = double(heavy.peak_rss_kib()) / 1024.0;
  const double without = double(light.peak_rss_kib()) / 1024.0;
  const double allowed = 3.0 * double(kLongestLine) / (1 << 20);
  std::printf("  %-24s peak RSS %.1f MiB with the %.0f MiB transcripts, %.1f MiB with light ones: %+.1f MiB "
              "(target: within %.0f MiB, three times the longest line)  %s\n",
              command, with, big_mib, without, with - without, allowed, with - without <= allowed ? "met" : "MISSED");
}

void Bench::print_table() {
  const Manifest manifest = load_manifest(root_);
  std::uint64_t bytes = 0, files = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(home(), error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) {
      bytes += it->file_size(error);
      ++files;
    }
  }
  std::printf("\nhome: %llu files, %.2f GiB; %d big Claude transcripts of %.0f MiB (half of them from today)\n",
              static_cast<unsigned long long>(files), double(bytes) / (1ull << 30), int(manifest.big.size()),
              manifest.big.empty() ? 0.0 : double(fs::file_size(manifest.big[0].in_home)) / (1 << 20));
  if (generated_) std::printf("generation: %.1f s\n", generation_s_);
  std::printf("cold = first run after: %s\n", cold_method_.c_str());
  std::printf("warm = median of %d runs each, interleaved; cpu = user + system time of the child (all threads)\n",
              options_.runs);
  std::printf("peak RSS = largest max RSS (wait4) of the child over its runs; the kernel counts the starting "
              "process's own peak (%.1f MiB here) as a floor\n\n",
              double(floor_rss_kib_) / 1024.0);
  std::printf("%-46s %8s %9s %13s %9s %9s\n", "", "cold ms", "warm ms", "warm min-max", "cpu ms", "RSS MiB");
  row("load_snapshot", heavy_[0], true);
  row("plain snapshot loop (same bytes, 6 threads)", heavy_[2], true);
  row("load_workspace_overview", heavy_[1], true);
  row("plain overview loop (same bytes)", heavy_[3], true);
  row("load_snapshot, big transcripts made light", light_[0], false);
  row("load_workspace_overview, big transcripts light", light_[1], false);

  // On a shared machine the same run can take half again as long from one minute to the next; the
  // best of the runs and the cpu time are shown beside the medians.
  std::printf("\ntargets (median wall time; [best] = fastest runs, [cpu] = median cpu time):\n");
  verdict("warm load_snapshot / warm plain snapshot loop", heavy_[0].warm_wall() / heavy_[2].warm_wall(), 1.5);
  verdict("  [best] load_snapshot / plain snapshot loop", heavy_[0].warm_min() / heavy_[2].warm_min(), 1.5);
  verdict("  [cpu] load_snapshot / plain snapshot loop", heavy_[0].warm_cpu() / heavy_[2].warm_cpu(), 1.5);
  verdict("warm load_workspace_overview / warm load_snapshot", heavy_[1].warm_wall() / heavy_[0].warm_wall(), 1.3);
  verdict("  [best] load_workspace_overview / load_snapshot", heavy_[1].warm_min() / heavy_[0].warm_min(), 1.3);
  verdict("  [cpu] load_workspace_overview / load_snapshot", heavy_[1].warm_cpu() / heavy_[0].warm_cpu(), 1.3);
  const double big_mib = manifest.big.empty() ? 0.0 : double(fs::file_size(manifest.big[0].in_home)) / (1 << 20);
  memory_verdict("load_snapshot", heavy_[0], light_[0], big_mib);
  memory_verdict("load_workspace_overview", heavy_[1], light_[1], big_mib);
}

void write_tool(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << body;
  fs::permissions(file, fs::perms::owner_all);
}

// Usage tools that answer at once, signed-in Claude Code and Codex, Hermes on the Grok subscription.
void Bench::install_plan_tools() const {
  const std::string py = "#!/usr/bin/python3\nimport sys, json\nif '--version' in sys.argv:\n    print('1.0.0')\n"
                         "    sys.exit(0)\n";
  write_tool(home() / ".local/bin/codex",
             // One answer serves both the usage reader and the preflight's handshake probe.
             py + "for line in sys.stdin:\n    i = json.loads(line).get('id')\n    if i == 1:\n        print('{\"id\":1,"
                  "\"result\":{\"userAgent\":\"codex\"}}', flush=True)\n    if i == 2:\n        print('{\"id\":2,"
                  "\"result\":{\"data\":[],\"rateLimits\":{\"primary\":{\"usedPercent\":10,\"windowDurationMins\":300}}}}', "
                  "flush=True)\n");
  write_tool(home() / ".local/bin/openclaw",
             py + "print('{\"runtimeVersion\":\"1\",\"usage\":{\"providers\":[{\"provider\":\"anthropic\","
                  "\"windows\":[{\"label\":\"5h\",\"usedPercent\":20}]}]}}')\n");
  write_tool(home() / ".grok/bin/grok",
             py + "for line in sys.stdin:\n    if json.loads(line).get('id') == 2:\n        print('{\"jsonrpc\":"
                  "\"2.0\",\"id\":2,\"result\":{\"config\":{\"creditUsagePercent\":30}}}', flush=True)\n");
  write_tool(home() / ".local/bin/claude",
             "#!/bin/sh\nif [ \"$1\" = agents ]; then printf '[]'; exit 0; fi\n"
             "if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\nexit 2\n");
  write_tool(home() / ".local/bin/hermes", "#!/bin/sh\nexit 0\n");
  std::ofstream(home() / ".codex/auth.json") << "{}";
  fs::create_directories(home() / ".hermes");
  std::ofstream(home() / ".hermes/config.yaml") << "model:\n  default: grok-4\n  provider: xai-oauth\n";
  std::ofstream(home() / ".hermes/auth.json") << R"({"providers":{"xai-oauth":{}}})";
}

int Bench::run_plan() {
  install_plan_tools();
  const std::vector<std::string_view> names = {"load_workspace_overview", "generate_overnight_plan"};
  std::vector<Measured> measured(names.size());
  measure_warm(names, measured);

  const std::string text = read_text(out_file("generate_overnight_plan"));
  auto plan = json::read_text<model::OvernightPlan>(text);
  if (!plan) {
    std::fprintf(stderr, "generate_overnight_plan answered something unreadable: %s\n", plan.error().c_str());
    return 1;
  }
  std::printf("\ngenerate_overnight_plan answer: %llu sessions and %llu projects considered, %zu candidates, %zu "
              "exclusions, %zu lanes, %zu preflights (%.1f KiB of JSON)\n",
              static_cast<unsigned long long>(plan->sessions_considered),
              static_cast<unsigned long long>(plan->projects_considered), plan->candidates.size(),
              plan->exclusions.size(), plan->schedule.lanes.size(), plan->dispatch_preflights.size(),
              double(text.size()) / 1024.0);
  for (const auto& candidate : plan->candidates) {
    std::printf("  %s on %s\n", candidate.project.c_str(), candidate.execution_route_id.c_str());
  }
  std::printf("warm = median of %d runs each, interleaved; cpu = user + system time of the child (all threads)\n\n",
              options_.runs);
  std::printf("%-46s %8s %9s %13s %9s %9s\n", "", "cold ms", "warm ms", "warm min-max", "cpu ms", "RSS MiB");
  row("load_workspace_overview", measured[0], false);
  row("generate_overnight_plan (8 h)", measured[1], false);
  std::printf("\n  generate_overnight_plan / load_workspace_overview: %.2fx wall, %.2fx best, %.2fx cpu\n",
              measured[1].warm_wall() / measured[0].warm_wall(), measured[1].warm_min() / measured[0].warm_min(),
              measured[1].warm_cpu() / measured[0].warm_cpu());
  return 0;
}

std::size_t count_files(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

int Bench::run_crash() {
  const auto stores = sqlite_stores(home());
  std::vector<double> ratios;
  long most_written_kib = 0;
  long most_written_again_kib = 0;
  long most_new_files = 0;
  once("load_snapshot");
  // What keldane-invoke writes to start (the app's own chat store, opened once as the window does at
  // its start) is not the snapshot's.
  std::vector<double> start_kib;
  // The answers go nowhere: only what the commands themselves write counts.
  const fs::path nowhere = "/dev/null";
  for (int i = 0; i < 5; ++i) start_kib.push_back(double(once_to("start_only", nowhere).written_kib));
  const long start_written_kib = long(median(start_kib));
  for (int r = 0; r < options_.runs; ++r) {
    ChildRun crashed;
    ChildRun clean;
    // Each pair in both orders in turn, so that neither side always runs on a cache the other warmed.
    for (int side = 0; side < 2; ++side) {
      const bool crash_side = (side == 0) == (r % 2 == 0);
      if (!(crash_side ? leave_as_after_a_crash(stores, options_.crash_log_kib) : close_cleanly(stores))) return 1;
      // The layout's own writes go to disk first: the snapshot is measured, not their writeback.
      ::sync();
      const std::size_t files_before = count_files(home());
      ChildRun run = once_to("load_snapshot", nowhere);
      run.written_kib -= start_written_kib;
      // The first read of a folder the layout just changed moves its access time (relatime); the
      // kernel charges that inode write to the reader. A second snapshot shows what is left.
      most_written_again_kib = std::max(most_written_again_kib, once_to("load_snapshot", nowhere).written_kib -
                                                                    start_written_kib);
      most_written_kib = std::max(most_written_kib, run.written_kib);
      most_new_files = std::max(most_new_files, long(count_files(home())) - long(files_before));
      (crash_side ? crashed : clean) = run;
    }
    ratios.push_back(crashed.wall_ms / clean.wall_ms);
    std::printf("  pair %d: after a crash %.0f ms (%ld KiB written), clean %.0f ms (%ld KiB written)\n", r + 1,
                crashed.wall_ms, crashed.written_kib, clean.wall_ms, clean.written_kib);
  }
  close_cleanly(stores);
  std::printf("\n%zu stores; load_snapshot after a crash / clean: %.3fx (median of %d pairs)\n", stores.size(),
              median(ratios), options_.runs);
  std::printf("most written by one snapshot: %ld KiB beyond the app's start (which writes %ld KiB), %ld KiB by the "
              "next one of the same layout; most files added by one snapshot: %ld\n",
              most_written_kib, start_written_kib, most_written_again_kib, most_new_files);
  verdict("load_snapshot after a crash / clean", median(ratios), 1.05);
  return 0;
}

int Bench::run() {
  prepare_home();
  if (options_.crash || options_.plan) {
    const int status = options_.crash ? run_crash() : run_plan();
    if (!options_.keep && !options_.root) {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
    }
    return status;
  }
  if (options_.breakdown_only) {
    in_forked_child([this] { return print_breakdown(root_); });
    return 0;
  }
  floor_rss_kib_ = own_peak_rss_kib();
  const std::vector<std::string_view> all = {"load_snapshot", "load_workspace_overview", "plain_snapshot",
                                             "plain_overview"};
  measure_cold(all);
  check_answers();
  measure_warm(all, heavy_);
  put_big(BigTranscripts::light);
  measure_warm({"load_snapshot", "load_workspace_overview"}, light_);
  put_big(BigTranscripts::heavy);
  print_table();
  in_forked_child([this] { return print_breakdown(root_); });
  if (!options_.keep && !options_.root) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  } else {
    std::printf("\nthe home stays in %s\n", root_.c_str());
  }
  return 0;
}

// The plain loops run as a child of their own, measured exactly as keldane-invoke is.
int plain_child(std::string_view which, const fs::path& root) {
  const std::uint64_t sum = which == "snapshot"
                                ? plain_snapshot_reads(home_of(root))
                                : plain_overview_reads(home_of(root), load_manifest(root), unix_now());
  std::printf("%llu\n", static_cast<unsigned long long>(sum));
  return 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: keldane_heavy_home_bench [--scale X] [--big N] [--big-mib M] [--grok N] [--runs N] [--root DIR] "
               "[--keep] [--breakdown] [--plan] [--crash] [--crash-log-kib K] [--invoke PATH]\n");
  std::exit(2);
}

}  // namespace
}  // namespace keldane::heavy_home

int main(int argc, char** argv) {
  using namespace keldane::heavy_home;
  const fs::path self = fs::canonical("/proc/self/exe");
  if (argc == 4 && std::strcmp(argv[1], "--plain") == 0) return plain_child(argv[2], argv[3]);

  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (flag == "--scale") {
      options.shape.scale = std::stod(value());
    } else if (flag == "--big") {
      options.shape.big_transcripts = std::stoi(value());
    } else if (flag == "--grok") {
      options.shape.grok_sessions = std::max(0, std::stoi(value()));
    } else if (flag == "--big-mib") {
      options.shape.big_bytes = std::stoull(value()) << 20;
    } else if (flag == "--runs") {
      options.runs = std::max(1, std::stoi(value()));
    } else if (flag == "--root") {
      options.root = fs::absolute(value());
    } else if (flag == "--keep") {
      options.keep = true;
    } else if (flag == "--plan") {
      options.plan = true;
    } else if (flag == "--crash") {
      options.crash = true;
    } else if (flag == "--crash-log-kib") {
      options.crash_log_kib = std::max(0, std::stoi(value()));
    } else if (flag == "--breakdown") {
      options.breakdown_only = true;
    } else if (flag == "--invoke") {
      options.invoke = value();
    } else {
      usage();
    }
  }
  return Bench(std::move(options), self).run();
}
