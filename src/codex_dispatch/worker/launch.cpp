#include "codex_dispatch/worker/launch.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "codex_dispatch/ledger/worker_record.hpp"
#include "codex_dispatch/preflight.hpp"
#include "codex_dispatch/worker/request.hpp"
#include "model/json/json.hpp"
#include "planning/execution_routes.hpp"
#include "platform/own_executable.hpp"
#include "platform/process_liveness.hpp"
#include "platform/time_utils.hpp"
#include "route_facts/preflight_refusal.hpp"

namespace keldane::codex_dispatch::worker {
namespace {

using model::DispatchReceiptState;

constexpr std::string_view kStartedMessage = "Codex가 승인한 기존 thread에 야간 turn을 시작했습니다.";
constexpr std::string_view kUncertainMessage =
    "작업자를 시작했지만 Codex 영수증을 확인하지 못했습니다. 중복 위험 때문에 자동 재시도하지 않습니다.";
constexpr std::string_view kRecoveredMessage =
    "작업자 응답은 잃었지만 Codex rollout에서 같은 계약을 복구했습니다. 자동 재시도하지 않습니다.";
constexpr std::string_view kNoTurn =
    "Codex 야간 작업자가 시작 영수증 없이 끝났고 provider rollout에 이 계약의 turn이 없습니다. ";
constexpr auto kSettlePoll = std::chrono::milliseconds(100);

template <class T>
Result<json::SortedValue> as_value(const T& rows, std::string_view failure) {
  try {
    return json::to_value_form(rows);
  } catch (...) {
    return fail(std::string(failure));
  }
}

Status same_contract(const model::DispatchPreflight& approved, const model::DispatchPreflight& fresh) {
  const auto approved_commands = KELDANE_TRY(as_value(approved.commands, "승인한 Codex 실행 단계를 비교하지 못했습니다."));
  const auto fresh_commands = KELDANE_TRY(as_value(fresh.commands, "현재 Codex 실행 단계를 비교하지 못했습니다."));
  const auto approved_protocol =
      KELDANE_TRY(as_value(approved.protocol_requests, "승인한 Codex 프로토콜을 비교하지 못했습니다."));
  const auto fresh_protocol = KELDANE_TRY(as_value(fresh.protocol_requests, "현재 Codex 프로토콜을 비교하지 못했습니다."));
  const bool same = approved.draft_id == fresh.draft_id && approved.idempotency_key == fresh.idempotency_key &&
                    approved.surface == fresh.surface && approved.adapter == fresh.adapter &&
                    approved.scope_value == fresh.scope_value && approved.executor_value == fresh.executor_value &&
                    approved.transport == fresh.transport && approved_commands == fresh_commands &&
                    approved_protocol == fresh_protocol;
  if (!same) return fail("승인한 Codex 계약과 실행 직전 계약이 달라졌습니다.");
  return {};
}

Result<model::DispatchReceipt> receipt_from_reply(const model::ApprovedDispatch& approved, const std::string& line,
                                                  const std::string& thread_id) {
  auto reply = json::read_text<CodexWorkerReply>(line);
  if (!reply) return fail("Codex 야간 작업자의 시작 영수증 형식이 올바르지 않습니다.");
  if (reply->kind == "error") return fail(reply->error.value_or("Codex 야간 작업자가 시작 전 중단되었습니다."));
  if (reply->thread_id != thread_id) return fail("Codex가 승인한 thread와 다른 thread를 반환했습니다.");
  if (!reply->turn_id || reply->turn_id->empty()) return fail("Codex 시작 영수증에 turn id가 없습니다.");
  return codex_receipt(approved, DispatchReceiptState::started, "inProgress", thread_id, *reply->turn_id,
                       reply->worker_pid, std::string(kStartedMessage));
}

// The turn a worker that stopped answering left: its rollout's marker, or, when the rollout holds
// none, a stand-in for the turn the worker may have been starting. Settled by the pair's own
// record: a pair that stopped, or a record that cannot vouch for one at work, leaves the turn failed
// with its reason; a pair still at work leaves it in progress.
Result<ledger::RunMarker> settled_turn(const std::optional<std::string>& rollout, const CodexWorkerRequest& request,
                                       std::int64_t worker_pid, bool& in_rollout) {
  std::optional<ledger::RunMarker> found;
  if (rollout) found = KELDANE_TRY(ledger::find_marker(*rollout, request.idempotency_key));
  in_rollout = found.has_value();
  if (!found) {
    found.emplace();
    found->client_id = request.idempotency_key;
    found->status = "inProgress";
    // A worker that learnt its turn before it stopped is found by that turn in its record.
    const auto record = ledger::read_worker_record_at(ledger::worker_record_root(), request.idempotency_key);
    if (record && *record && !(*record)->workers.empty() &&
        (*record)->workers.back().worker_pid == static_cast<std::uint32_t>(worker_pid)) {
      found->turn_id = (*record)->workers.back().turn_id;
    }
  }
  std::vector<ledger::RunMarker> markers{std::move(*found)};
  (void)ledger::settle_abandoned(markers, request.thread_id, ledger::worker_record_root());
  return std::move(markers.front());
}

// The worker itself, known by pid and start time: gone once it has ended (a zombie has), or once
// its pid names a newer process. A pid alive whose start was never read is not gone.
bool worker_gone(int pid, std::optional<std::uint64_t> started) {
  const auto stat = platform::read_process_stat(pid);
  if (!stat || stat->state == 'Z') return true;
  return started && stat->start_time != *started;
}

// A worker that ended without a word: what its rollout and its pair's record tell. Its app-server
// is given `settle_wait` to follow it (the keeper ends the server when its worker dies); then the
// turn is settled from what the processes themselves are, or it may still run and the start is
// uncertain.
Result<model::DispatchReceipt> judge_ended_worker(const model::ApprovedDispatch& approved,
                                                  const std::optional<std::string>& rollout,
                                                  const CodexWorkerRequest& request, int worker_pid,
                                                  std::optional<std::uint64_t> worker_started,
                                                  platform::Duration settle_wait) {
  const auto until = std::chrono::steady_clock::now() + settle_wait;
  bool in_rollout = false;
  bool gone = worker_gone(worker_pid, worker_started);
  auto turn = KELDANE_TRY(settled_turn(rollout, request, worker_pid, in_rollout));
  while ((!gone || turn.status == "inProgress") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kSettlePoll);
    gone = worker_gone(worker_pid, worker_started);
    turn = KELDANE_TRY(settled_turn(rollout, request, worker_pid, in_rollout));
  }
  if (in_rollout) return receipt_from_marker(approved, request.thread_id, turn, worker_pid);
  // The worker is gone, nothing of its pair is at work and the rollout holds no turn: none was
  // started, and none can be.
  if (gone && turn.status == "failed") return fail(std::string(kNoTurn) + turn.error.value_or(""));
  return codex_receipt(approved, DispatchReceiptState::uncertain, "unknown", request.thread_id, "", worker_pid,
                       std::string(kUncertainMessage));
}

// A launched worker that has not recorded its pair yet: its pid alone, alive and still a night
// worker. A pid taken by another night worker since only keeps the start uncertain longer.
bool launched_worker_at_work(int pid) {
  const auto stat = platform::read_process_stat(pid);
  if (!stat || stat->state == 'Z') return false;
  const auto cmdline = platform::read_process_file(pid, "cmdline").value_or("");
  const auto first = cmdline.find('\0');
  if (first == std::string::npos) return false;
  const std::string_view rest = std::string_view(cmdline).substr(first + 1);
  return rest.substr(0, rest.find('\0')) == ledger::kNightWorkerFlag;
}

}  // namespace

std::optional<std::string> lost_start_ended(const model::ApprovedDispatch& approved, std::int64_t worker_pid) {
  if (worker_pid <= 0 || worker_pid > ledger::kMaxPid) return std::nullopt;
  const auto pid = static_cast<std::uint32_t>(worker_pid);
  const auto record = ledger::read_worker_record_at(ledger::worker_record_root(), approved.preflight.idempotency_key);
  if (!record) return std::string(kNoTurn) + std::string(ledger::kWorkerRecordDamaged) + record.error();
  const ledger::CodexTurnWorker* pair = nullptr;
  if (*record && (*record)->thread_id == approved.draft.native_session_id.value_or("")) {
    const auto& workers = (*record)->workers;
    const auto own = std::ranges::find(workers.rbegin(), workers.rend(), pid, &ledger::CodexTurnWorker::worker_pid);
    if (own != workers.rend()) pair = &*own;
  }
  if (pair == nullptr) {
    if (launched_worker_at_work(static_cast<int>(pid))) return std::nullopt;
    return std::string(kNoTurn) + std::string(ledger::kWorkerNotRecorded);
  }
  switch (ledger::pair_state(*pair)) {
    case ledger::PairState::at_work: return std::nullopt;
    case ledger::PairState::ended: return std::string(kNoTurn) + std::string(ledger::kWorkerEnded);
    case ledger::PairState::gone: return std::string(kNoTurn) + std::string(ledger::kWorkersGone);
    case ledger::PairState::not_ours: return std::string(kNoTurn) + std::string(ledger::kWorkerNotOurs);
  }
  return std::nullopt;
}

std::uint64_t runtime_seconds(double hours) {
  const double seconds = std::round(hours * 3600.0);
  if (!(seconds > 0.0)) return 0;
  if (seconds >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(seconds);
}

model::DispatchReceipt codex_receipt(const model::ApprovedDispatch& approved, DispatchReceiptState state,
                                     std::string task_status, const std::string& thread_id, std::string_view turn_id,
                                     std::int64_t worker_pid, std::string message) {
  model::DispatchReceipt receipt;
  receipt.received_at = time_utils::now_rfc3339();
  receipt.draft_id = approved.draft.id;
  receipt.project = approved.draft.project;
  receipt.adapter = approved.preflight.adapter;
  receipt.board = "codex:local";
  receipt.task_id = turn_id.empty() ? thread_id : std::string(turn_id);
  receipt.state = state;
  receipt.task_status = std::move(task_status);
  receipt.worker_pid = worker_pid;
  receipt.session_id = thread_id;
  receipt.thread_id = thread_id;
  if (!turn_id.empty()) receipt.turn_id = std::string(turn_id);
  receipt.idempotency_key = approved.preflight.idempotency_key;
  receipt.receipt_source = "Codex provider rollout";
  receipt.message = std::move(message);
  return receipt;
}

model::DispatchReceipt receipt_from_marker(const model::ApprovedDispatch& approved, const std::string& thread_id,
                                           const ledger::RunMarker& marker, std::int64_t worker_pid) {
  auto state = DispatchReceiptState::uncertain;
  if (marker.status == "inProgress") state = DispatchReceiptState::started;
  if (marker.status == "completed") state = DispatchReceiptState::completed;
  if (marker.status == "failed") state = DispatchReceiptState::blocked;
  std::string message(kRecoveredMessage);
  if (marker.submitted_at) {
    message += " · " + *marker.submitted_at;
    message += marker.completed_at ? " → " + *marker.completed_at : std::string(" 시작");
  }
  if (marker.error) {
    message += " · " + *marker.error;
  } else if (marker.final_message) {
    message += " · " + *marker.final_message;
  }
  return codex_receipt(approved, state, marker.status, thread_id, marker.turn_id.value_or(""), worker_pid,
                       std::move(message));
}

namespace {

// Asked before the environment: a start refused here probes nothing.
Status startable(const model::ApprovedDispatch& approved, const model::ExecutionRoute& route) {
  if (route.surface != model::Provider::codex || approved.preflight.surface != model::Provider::codex) {
    return fail("승인한 실행 경로가 Codex가 아닙니다.");
  }
  if (approved.draft.run_mode != model::RunMode::resume_existing) {
    return fail("첫 Codex 어댑터는 출처가 확인된 기존 thread만 재개합니다.");
  }
  return {};
}

}  // namespace

Result<model::DispatchReceipt> execute_approved(const model::ApprovedDispatch& approved,
                                               const model::ExecutionRoute& route, const LaunchSettings& settings) {
  KELDANE_TRY_STATUS(startable(approved, route));
  const auto sources = execution_routes::RouteSources::local();
  return execute_approved(approved, route, start_environment(approved.draft, sources.codex, sources.codex_auth),
                          settings);
}

Result<model::DispatchReceipt> execute_approved(const model::ApprovedDispatch& approved,
                                               const model::ExecutionRoute& route,
                                               const CodexDispatchEnvironment& environment,
                                               const LaunchSettings& settings) {
  KELDANE_TRY_STATUS(startable(approved, route));
  const auto& draft = approved.draft;

  const auto fresh = preview(draft, route, environment);
  if (fresh.state != model::DispatchPreflightState::ready_for_approval) {
    return fail(dispatch::preflight_refusal("실행 직전 Codex 사전점검이 더 이상 통과하지 않습니다.", fresh));
  }
  KELDANE_TRY_STATUS(same_contract(approved.preflight, fresh));
  // Not a refusal, and nothing started: a later start may find the server answering.
  if (environment.protocol.not_known) return fail(std::string(kStartNotKnown));
  if (!draft.native_session_id) return fail("재개할 Codex thread id가 없습니다.");

  const CodexWorkerRequest request{*draft.native_session_id, fresh.scope_value, draft.prompt, fresh.idempotency_key,
                                   runtime_seconds(draft.time_budget_hours)};
  const auto program = settings.worker_program ? settings.worker_program : platform::own_executable();
  if (!program) return fail("현재 Keldane 실행기를 찾지 못했습니다.");
  std::string request_bytes;
  try {
    request_bytes = json::to_compact(request);
  } catch (...) {
    return fail("Codex 야간 계약을 직렬화하지 못했습니다.");
  }

  // Linux has no caffeinate wrapper: the worker holds its own sleep inhibitor.
  platform::ProcessSpec spec;
  spec.program = program->string();
  spec.args = {"--codex-night-worker"};
  spec.stdin_mode = platform::InputMode::Bytes;
  spec.stdin_bytes = std::move(request_bytes);
  spec.stderr_mode = platform::OutputMode::Null;
  auto child = platform::launch_detached(spec);
  if (!child) return fail("Codex 야간 작업자를 시작하지 못했습니다.");
  // Read at once, while the worker cannot have been collected yet: it tells the worker from a
  // newer process that takes its pid.
  const auto worker_started = platform::process_start_time(child->pid());

  // From here a worker may be running: nothing is retried, and a watcher thread reaps it whenever it ends.
  if (settings.before_reply_wait) settings.before_reply_wait();
  const auto first = child->first_line(settings.reply_wait);
  // Killed with its group by the launch: it never had the whole contract.
  if (first.status == platform::FirstLineStatus::InputNotDelivered) {
    return fail("Codex 야간 작업자에게 계약을 전달하지 못했습니다.");
  }
  if (first.status == platform::FirstLineStatus::Line) {
    return receipt_from_reply(approved, first.line, request.thread_id);
  }
  // A worker that ended without a word may have died after starting the turn (killed, or the
  // machine went down): like a late reply, that is judged from the rollout, never as "not started"
  // while anything of it may still be at work.
  if (first.status == platform::FirstLineStatus::EndedWithoutLine) {
    return judge_ended_worker(approved, environment.thread.rollout_path, request, child->pid(), worker_started,
                              settings.settle_wait);
  }
  // Still at work and late: its own record cannot yet tell what it will do.
  if (environment.thread.rollout_path) {
    const auto marker = KELDANE_TRY(ledger::find_marker(*environment.thread.rollout_path, request.idempotency_key));
    if (marker) return receipt_from_marker(approved, request.thread_id, *marker, child->pid());
  }
  return codex_receipt(approved, DispatchReceiptState::uncertain, "unknown", request.thread_id, "", child->pid(),
                       std::string(kUncertainMessage));
}

}  // namespace keldane::codex_dispatch::worker
