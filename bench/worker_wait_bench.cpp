// The Claude night worker waits hours for Claude Code. Measured: the worker's own guard (the same
// start, output thread and wait as the worker) over a stand-in Claude Code that takes the contract
// and then sleeps 10 s; reported are this process's context switches during the guard. A waiting
// worker should barely be scheduled at all.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "claude_dispatch/ledger/receipt.hpp"
#include "claude_dispatch/worker/claude_child.hpp"

namespace keldane {
namespace {

namespace worker = claude_dispatch::worker;

constexpr int kWaitSeconds = 10;

// A scratch home with the stand-in and a workspace; the receipts go under it.
std::filesystem::path make_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "keldane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const std::filesystem::path home(pattern);
  std::filesystem::create_directories(home / "work");
  std::ofstream(home / "claude") << "#!/bin/sh\ncat >/dev/null\nsleep " << kWaitSeconds
                                 << "\necho '{\"session_id\":\"fork-1\",\"result\":\"done\",\"is_error\":false}'\n";
  ::chmod((home / "claude").c_str(), 0700);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  return home;
}

void BM_ClaudeWorkerGuardsASleepingChild(benchmark::State& state) {
  const auto home = make_home();
  if (home.empty()) {
    state.SkipWithError("no scratch home");
    return;
  }
  long voluntary = 0;
  long involuntary = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string key = "kdl-claude-" + std::string(63, 'a') + std::to_string(round++ % 10);
    const worker::ClaudeWorkerRequest request{"source-1", (home / "work").string(), "Overnight goal\nWait\n", key,
                                              3600, 20};
    const auto receipt = claude_dispatch::ledger::ClaudeRunReceipt::accepted(
        key, request.source_session_id, request.workspace, request.prompt, request.max_runtime_seconds,
        request.max_turns);
    std::filesystem::remove_all(home / "data");
    if (!claude_dispatch::ledger::claim_receipt(receipt)) {
      state.SkipWithError("receipt not claimed");
      break;
    }
    const auto holds = route_facts::run_holds(home / "work");
    auto claude = worker::start_claude(home / "claude", home / "work", holds, request, receipt);
    if (!claude) {
      state.SkipWithError(claude.error().c_str());
      break;
    }
    rusage before{};
    rusage after{};
    ::getrusage(RUSAGE_SELF, &before);
    claude->guard_until_end();
    ::getrusage(RUSAGE_SELF, &after);
    voluntary += after.ru_nvcsw - before.ru_nvcsw;
    involuntary += after.ru_nivcsw - before.ru_nivcsw;
  }
  const double rounds = std::max(1.0, static_cast<double>(state.iterations()));
  state.counters["voluntary_switches"] = static_cast<double>(voluntary) / rounds;
  state.counters["involuntary_switches"] = static_cast<double>(involuntary) / rounds;
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}
BENCHMARK(BM_ClaudeWorkerGuardsASleepingChild)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace keldane
