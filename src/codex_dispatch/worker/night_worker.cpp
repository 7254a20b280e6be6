#include "codex_dispatch/worker/night_worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "chat/app_server.hpp"
#include "codex_dispatch/worker/app_server.hpp"
#include "model/json/json.hpp"
#include "planning/execution_routes.hpp"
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
void run(std::string input) {
  auto request = read_request(input);
  if (!request) return reply_error(std::move(request).error());
  auto checked = check_request(std::move(*request));
  if (!checked) return reply_error(std::move(checked).error());

  // Linux's stand-in for caffeinate: best effort, the run goes on without it.
  const auto inhibitor = platform::SleepInhibitor::take("Keldane Codex night run");

  auto started = start_app_server(execution_routes::RouteSources::local().codex);
  if (!started) return reply_error(std::move(started).error());
  std::optional<AppServer> server(std::move(*started));
  // A failed start answers only once the server is killed and reaped: nothing runs after an error.
  auto turn_id = start_worker(*server, checked->request, checked->workspace, checked->rollout_path);
  if (!turn_id) {
    server.reset();
    return reply_error(std::move(turn_id).error());
  }
  if (has_exited(*server)) {
    server.reset();
    return reply_error("Codex app-server가 시작 영수증 직후 종료되었습니다.");
  }

  write_reply({"started", checked->request.thread_id, *turn_id, own_pid(), std::nullopt});
  RunningCodexTurn turn{*server, checked->request.thread_id, *turn_id, checked->request.max_runtime_seconds};
  guard_turn(turn);
  server->kill();
}

void run_from_stdin() {
  auto input = platform::read_stdin_capped(kMaxRequestBytes);
  if (!input) {
    return reply_error(input.error() == platform::StdinError::TooLong ? "야간 계약이 2MB를 넘어 거부했습니다."
                                                                      : "야간 계약을 읽지 못했습니다.");
  }
  run(std::move(*input));
}

}  // namespace

void run_night_worker_from_stdin() {
  // The app-server runs behind a keeper; what a killed keeper leaves of its tree comes here, and
  // is ended before the worker returns.
  [[maybe_unused]] auto adopted = platform::adopt_orphans();
  run_from_stdin();
  platform::end_adopted_orphans();
}

}  // namespace keldane::codex_dispatch::worker
