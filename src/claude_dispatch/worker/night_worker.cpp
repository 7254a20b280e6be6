#include "claude_dispatch/worker/night_worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <optional>

#include "claude_dispatch/ledger/receipt.hpp"
#include "claude_dispatch/ledger/transcript_evidence.hpp"
#include "claude_dispatch/probe/probe_commands.hpp"
#include "claude_dispatch/worker/claude_child.hpp"
#include "claude_dispatch/worker/night_request.hpp"
#include "connectors/connectors.hpp"
#include "planning/execution_routes.hpp"
#include "platform/folders.hpp"
#include "platform/process_tree.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "platform/standard_input.hpp"
#include "route_facts/app_places.hpp"
#include "route_facts/local_facts.hpp"

namespace keldane::claude_dispatch::worker {
namespace {

constexpr std::string_view kBusy = "Claude 출처 session이 실행 중이거나 작업공간이 승인 시점과 달라졌습니다.";

struct CheckedRun {
  ClaudeWorkerRequest request;
  std::filesystem::path workspace;
  std::filesystem::path executable;
  RunHolds holds;
};

// A refusal at the check, and whether it only means "not now".
struct Refusal {
  std::string message;
  bool not_known = false;
};

// Steps up to the claim: the request, the workspace, the executable, the source session and the
// duplicate marker. Nothing is written while any of them can still refuse.
std::expected<CheckedRun, Refusal> check_run(std::string_view input) {
  auto refuse = [](std::string message) { return std::unexpected(Refusal{std::move(message)}); };
  auto request_read = read_request(input);
  if (!request_read) return refuse(std::move(request_read).error());
  CheckedRun run{std::move(*request_read), {}, {}, {}};
  const auto& request = run.request;

  const auto workspace = dispatch::canonical_workspace(request.workspace);
  if (!workspace) return refuse("승인한 Claude 작업공간을 찾지 못했습니다.");
  if (!dispatch::has_git_entry(*workspace) || dispatch::path_text(*workspace) != request.workspace) {
    return refuse("승인한 정규 Git 작업공간 경계가 달라졌습니다.");
  }
  run.workspace = *workspace;
  if (auto refusal = dispatch::app_places_refusal(*workspace, dispatch::AppPlaces::local())) {
    return refuse(std::move(*refusal));
  }
  // Read afresh and used as read: the run's settings hold exactly the list checked here.
  run.holds = route_facts::run_holds(*workspace);
  if (run.holds.blocked) return refuse(*run.holds.blocked);

  run.executable = execution_routes::RouteSources::local().claude;
  if (!connectors::regular_file_exists(run.executable)) return refuse("Claude Code 실행기를 찾지 못했습니다.");
  const auto home = platform::home_dir();
  if (!home) return refuse("홈 폴더를 찾지 못했습니다.");

  const auto session = ledger::inspect_session_listed(*home / ".claude/projects", request.source_session_id,
                                                      last_busy_check(run.executable, request.source_session_id));
  const auto cwd = session.cwd ? dispatch::canonical_workspace(*session.cwd) : std::nullopt;
  if (!session.transcript_found || !cwd || !dispatch::same_components(*cwd, *workspace)) {
    return refuse(std::string(kBusy));
  }
  // Forking a session in use is the harm this check exists to prevent: a list that cannot be read
  // forks nothing now, and the item is tried again later.
  if (!session.busy_known) return std::unexpected(Refusal{std::string(kSessionStateNotKnown), true});
  if (session.busy) return refuse(std::string(kBusy));
  if (!session.transcript) return refuse("Claude 출처 transcript를 찾지 못했습니다.");
  if (ledger::marker_exists(*session.transcript, request.idempotency_key)) {
    return refuse("같은 Claude 야간 계약 marker가 이미 있어 중복 실행을 막았습니다.");
  }
  return run;
}

void write_stdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<std::vector<ClaudeAgentProbe>> last_busy_check(const std::filesystem::path& executable,
                                                             std::string_view session_id, const ProbeRunner& runner) {
  return probe_agents(executable, session_id, kLastBusyCheckWait, runner);
}

void run_night_worker(std::string_view input, const std::function<void(const std::string&)>& reply) {
  auto run = check_run(input);
  if (!run) {
    auto& refusal = run.error();
    return reply(reply_line(refusal.not_known ? not_known_reply(std::move(refusal.message))
                                              : error_reply(std::move(refusal.message))));
  }
  const auto& request = run->request;

  auto receipt = ledger::ClaudeRunReceipt::accepted(request.idempotency_key, request.source_session_id,
                                                    request.workspace, request.prompt, request.max_runtime_seconds,
                                                    request.max_turns);
  if (auto claimed = ledger::claim_receipt(receipt); !claimed) {
    return reply(reply_line(error_reply(std::move(claimed).error())));
  }
  // Held until the guard below returns; without a system bus the run goes on without it.
  const auto awake = platform::SleepInhibitor::take("Claude 야간 작업");

  auto claude = start_claude(run->executable, run->workspace, run->holds, request, std::move(receipt));
  if (!claude) return reply(reply_line(error_reply(std::move(claude).error())));
  reply(reply_line(started_reply(request.source_session_id, claude->pid())));
  claude->guard_until_end(Orphans::End);
}

void run_night_worker_from_stdin() {
  // What a killed keeper leaves of the run comes here, and is ended before the worker returns.
  [[maybe_unused]] auto adopted = platform::adopt_orphans();
  auto input = platform::read_stdin_capped(kMaxRequestBytes);
  if (!input) {
    write_stdout(reply_line(error_reply(input.error() == platform::StdinError::TooLong
                                            ? "Claude 야간 계약이 2MB를 넘어 거부했습니다."
                                            : "Claude 야간 계약을 읽지 못했습니다.")));
    return;
  }
  run_night_worker(*input, write_stdout);
  platform::end_adopted_orphans();
}

}  // namespace keldane::claude_dispatch::worker
