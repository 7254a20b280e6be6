#include "codex_dispatch/worker/night_worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "chat/app_server.hpp"
#include "codex_dispatch/ledger/worker_record.hpp"
#include "codex_dispatch/worker/app_server.hpp"
#include "model/json/json.hpp"
#include "planning/execution_routes.hpp"
#include "platform/process_liveness.hpp"
#include "platform/process_tree.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "platform/standard_input.hpp"

namespace keldane::codex_dispatch::worker {
namespace {

void write_reply(const CodexWorkerReply& reply) {
  std::string line;
  try {
    line = json::to_compact(reply);
  } catch (...) {
    line.clear();
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

void reply_error(std::string message) { write_reply({"error", std::nullopt, std::nullopt, own_pid(), std::move(message)}); }

bool has_exited(AppServer& server) { return server.exit_status().has_value(); }

// This worker and its server, named before the turn can start: a turn whose pair is later found
// gone has ended, whatever its rollout still says.
ledger::CodexTurnWorker this_pair(int server_pid) {
  return {std::nullopt,
          own_pid(),
          platform::process_start_time(::getpid()).value_or(0),
          static_cast<std::uint32_t>(server_pid),
          platform::process_start_time(server_pid).value_or(0),
          platform::format_rfc3339(std::chrono::system_clock::now()),
          std::nullopt};
}

// What failed before the start, to be answered; nothing once the turn was started and guarded to
// its end. The server is ended and reaped on every way out.
std::optional<std::string> run(std::string input) {
  auto request = read_request(input);
  if (!request) return std::move(request).error();
  auto checked = check_request(std::move(*request));
  if (!checked) return std::move(checked).error();

  // Linux's stand-in for caffeinate: best effort, the run goes on without it.
  const auto inhibitor = platform::SleepInhibitor::take("Keldane Codex night run");

  auto server = start_app_server(execution_routes::RouteSources::local().codex, checked->workspace);
  if (!server) return std::move(server).error();
  const auto& key = checked->request.idempotency_key;
  const auto records = ledger::worker_record_root();
  auto recorded = ledger::record_worker_at(records, key, checked->request.thread_id, this_pair(server->pid()));
  if (!recorded) return std::move(recorded).error();
  auto turn_id = start_worker(*server, checked->request, checked->workspace, checked->rollout_path);
  if (!turn_id) return std::move(turn_id).error();
  if (has_exited(*server)) return "Codex app-server가 시작 영수증 직후 종료되었습니다.";
  // Best effort: without it, the pair still stands for the key's newest turn.
  (void)ledger::record_turn_at(records, key, own_pid(), *turn_id);

  write_reply({"started", checked->request.thread_id, *turn_id, own_pid(), std::nullopt});
  RunningCodexTurn turn{*server, checked->request.thread_id, *turn_id, checked->request.max_runtime_seconds};
  guard_turn(turn);
  server->kill();
  // The keeper gives the server a moment to end: the end is recorded once nothing of it writes.
  (void)server->exit_status(std::chrono::seconds(5));
  // Best effort: without it, the pair's end is found once both of its processes are gone.
  (void)ledger::record_end_at(records, key, own_pid(), platform::format_rfc3339(std::chrono::system_clock::now()));
  return std::nullopt;
}

std::optional<std::string> run_from_stdin() {
  auto input = platform::read_stdin_capped(kMaxRequestBytes);
  if (!input) {
    return input.error() == platform::StdinError::TooLong ? "야간 계약이 2MB를 넘어 거부했습니다."
                                                          : "야간 계약을 읽지 못했습니다.";
  }
  return run(std::move(*input));
}

}  // namespace

void run_night_worker_from_stdin() {
  // The app-server runs behind a keeper; what a killed keeper leaves of its tree comes here. It is
  // ended before an error is answered, not only before the worker returns: a start answered as
  // failed must have nothing of the run still at work.
  [[maybe_unused]] auto adopted = platform::adopt_orphans();
  auto failure = run_from_stdin();
  platform::end_adopted_orphans();
  if (failure) reply_error(std::move(*failure));
}

}  // namespace keldane::codex_dispatch::worker
