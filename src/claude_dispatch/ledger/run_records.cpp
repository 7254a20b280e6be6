#include "claude_dispatch/ledger/run_records.hpp"

#include <algorithm>
#include <chrono>

#include "claude_dispatch/ledger/refusals.hpp"
#include "claude_dispatch/ledger/transcript_evidence.hpp"
#include "connectors/connectors.hpp"
#include "connectors/own_text.hpp"
#include "model/json/json.hpp"
#include "platform/unicode.hpp"

namespace keldane::claude_dispatch::ledger {
namespace {

constexpr std::size_t kEventNoteChars = 400;
constexpr std::string_view kMarkerClose = connectors::own_text::kNightMarkerClose;
constexpr std::string_view kWorkerGone = "Claude 야간 작업자가 종결 영수증 없이 끝났습니다.";
// Only for a receipt that cannot name its worker (see transcript_settled): a worker ends well
// within this of writing its final state, waiting at most a minute for what still holds Claude
// Code's output and a second for orphans.
constexpr auto kTranscriptSettle = std::chrono::minutes(2);

struct RunStatus {
  std::string status;
  std::optional<std::string> outcome;
};

// How an open receipt reads: its worker at work, or ended without a final state (gone, or past its
// contract time).
enum class Open { at_work, gone, stale };

Open open_state(const ClaudeRunReceipt& receipt, platform::WallTime now) {
  if (receipt_worker_gone(receipt)) return Open::gone;
  return receipt_is_stale(receipt, now) ? Open::stale : Open::at_work;
}

// Whether the fork's transcript is final. The worker writes "completed" once Claude Code and all
// it started have ended, and ends itself right after: with the worker gone, nothing of the run is
// left that could write the transcript. Without a fork session there is no transcript to wait for.
bool transcript_settled(const ClaudeRunReceipt& receipt, platform::WallTime now) {
  if (receipt.state != "completed" || !receipt.fork_session_id) return true;
  switch (receipt_worker_state(receipt)) {
    case WorkerState::ended: return true;
    case WorkerState::running: return false;
    case WorkerState::not_known: break;
  }
  // A receipt written before workers recorded their start time names its worker by a pid that a
  // later process may hold, so a live pid proves nothing: only time since the end can settle it.
  const auto ended = receipt.completed_at ? platform::parse_rfc3339_instant(*receipt.completed_at) : std::nullopt;
  return !ended || now >= *ended + kTranscriptSettle;
}

RunStatus status_of(const ClaudeRunReceipt& receipt, Open open, bool marker_found) {
  const auto& state = receipt.state;
  if (state == "accepted" || state == "running") {
    if (open == Open::gone) return {"blocked", "blocked"};
    return {open == Open::stale ? "blocked" : "running", std::nullopt};
  }
  if (state == "completed") {
    if (marker_found) return {"done", "completed"};
    return {"running", std::nullopt};
  }
  if (state == "failed" || state == "timed_out") return {"blocked", "blocked"};
  return {"running", std::nullopt};
}

std::string title_of(const ClaudeRunReceipt& receipt) {
  return night_goal_title(receipt.prompt).value_or("Claude 야간 작업");
}

// The last real folder name: a workspace given as "/a/b/" is still "b".
std::string project_of(const ClaudeRunReceipt& receipt) {
  return connectors::repository_name(receipt.workspace).value_or("이름 없는 프로젝트");
}

std::string now_text(platform::WallTime now) { return platform::format_rfc3339(now); }

std::optional<std::int64_t> duration_of(const ClaudeRunReceipt& receipt) {
  if (!receipt.started_at || !receipt.completed_at) return std::nullopt;
  const auto start = platform::parse_rfc3339_instant(*receipt.started_at);
  const auto end = platform::parse_rfc3339_instant(*receipt.completed_at);
  if (!start || !end) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*end - *start).count();
  return std::max<std::int64_t>(seconds, 0);
}

std::string body_of(const std::string& prompt) {
  const auto close = prompt.find(kMarkerClose);
  if (close == std::string::npos) return prompt;
  const std::string_view rest = std::string_view(prompt).substr(close + kMarkerClose.size());
  const auto first = rest.find_first_not_of(" \t\n\r\f\v");
  return first == std::string_view::npos ? std::string() : std::string(rest.substr(first));
}

std::vector<model::NightRunEvent> events_of(const ClaudeRunReceipt& receipt) {
  std::vector<model::NightRunEvent> events;
  events.push_back({1, 1, "accepted", receipt.accepted_at, "일회성 승인 계약을 로컬 실행 영수증에 고정"});
  if (receipt.started_at) {
    std::optional<std::string> note;
    if (receipt.fork_session_id) note = "Claude fork session " + *receipt.fork_session_id;
    events.push_back({2, 1, "started", receipt.started_at, std::move(note)});
  }
  if (receipt.completed_at) {
    std::optional<std::string> note;
    if (const auto& text = receipt.result ? receipt.result : receipt.error) {
      note = platform::cut_code_points(*text, kEventNoteChars);
    }
    events.push_back({static_cast<std::int64_t>(events.size()) + 1, 1, receipt.state, receipt.completed_at,
                      std::move(note)});
  }
  return events;
}

std::pair<model::NightRunVerdict, std::string> verdict_of(const ClaudeRunReceipt& receipt, Open open,
                                                          bool marker_found, bool settled) {
  using model::NightRunVerdict;
  const auto& state = receipt.state;
  if (open == Open::gone) {
    return {NightRunVerdict::needs_attention, std::string(kWorkerGone) + " 작업공간 확인이 필요합니다."};
  }
  if (open == Open::stale) {
    return {NightRunVerdict::needs_attention,
            "계약 시간과 유예 시간이 지났지만 종결 영수증이 없어 작업자 중단 여부를 확인해야 합니다."};
  }
  if (state == "failed" || state == "timed_out") {
    return {NightRunVerdict::needs_attention,
            "Claude 작업이 실패하거나 계약 시간 상한에서 중단되어 작업공간과 오류 확인이 필요합니다."};
  }
  if (state == "running" || state == "accepted") {
    return {NightRunVerdict::in_progress, "Claude 야간 작업자가 실행 중이거나 아직 종결 영수증을 남기지 않았습니다."};
  }
  if (!settled) {
    return {NightRunVerdict::in_progress,
            "Claude 프로세스는 끝났고 야간 작업자가 실행 기록을 마무리하고 있어 fork transcript 판정을 기다립니다."};
  }
  if (state == "completed" && receipt.result && marker_found) {
    return {NightRunVerdict::ready_to_review,
            "Claude 종료 영수증과 fork transcript의 계약 marker가 모두 있습니다. 실제 변경과 검증은 사람이 확인해야 "
            "합니다."};
  }
  if (state == "completed") {
    return {NightRunVerdict::needs_attention,
            "Claude 프로세스는 완료됐지만 fork transcript marker나 최종 인계 결과를 확인하지 못했습니다."};
  }
  return {NightRunVerdict::uncertain, "알려진 Claude 실행 상태와 일치하지 않아 로컬 영수증과 transcript 확인이 필요합니다."};
}

std::string sort_key(const model::NightRunRecord& row) {
  return row.completed_at.value_or(row.started_at.value_or(row.created_at.value_or("")));
}

platform::WallTime wall_now() { return std::chrono::system_clock::now(); }

// The receipt of `key` as it stands once its worker was seen: a worker writes its final state
// before it ends, so an open receipt read after its worker was found gone has ended for good.
Result<std::optional<ClaudeRunReceipt>> read_settled(const std::filesystem::path& folder, std::string_view key) {
  auto receipt = KELDANE_TRY(read_receipt_at(folder, key));
  if (!receipt || !receipt_worker_gone(*receipt)) return receipt;
  return read_receipt_at(folder, key);
}

}  // namespace

model::NightRunRecord history_record(const ClaudeRunReceipt& receipt, const std::filesystem::path& projects,
                                     platform::WallTime now) {
  const auto evidence = provider_evidence(receipt, projects);
  const Open open = open_state(receipt, now);
  auto [status, outcome] = status_of(receipt, open, evidence.marker_found);
  model::NightRunRecord row;
  row.surface = model::Provider::claude;
  row.task_id = receipt.idempotency_key;
  row.title = title_of(receipt);
  row.project = project_of(receipt);
  row.workspace = receipt.workspace;
  row.status = std::move(status);
  row.created_at = receipt.accepted_at;
  row.started_at = receipt.started_at;
  row.completed_at = receipt.completed_at;
  row.run_status = open == Open::gone    ? std::string("ended")
                   : open == Open::stale ? std::string("stale")
                                         : receipt.state;
  row.worker_pid = receipt.worker_pid;
  row.session_id = receipt.fork_session_id.value_or(receipt.source_session_id);
  row.outcome = std::move(outcome);
  row.summary = receipt.result;
  row.error = receipt.error;
  if (!row.error && open == Open::gone) row.error = std::string(kWorkerGone);
  if (!row.error && open == Open::stale) {
    row.error = "계약 시간과 유예 시간이 지났지만 종결 영수증이 없어 작업자 중단으로 간주합니다.";
  }
  row.idempotency_key = receipt.idempotency_key;
  // Read once the run has ended: until then the list could still grow. A run refused nothing
  // reads as runs read before refusals were told, so reviews made then still hold.
  if (evidence.marker_found && evidence.transcript && row.outcome) {
    auto refusals = refused_calls(*evidence.transcript, receipt.idempotency_key);
    if (refusals.count > 0 || refusals.uncounted) {
      row.refused_count = refusals.count;
      row.refused_calls = std::move(refusals.first);
      row.refusals_uncounted = std::move(refusals.uncounted);
    }
  }
  return row;
}

Result<ReceiptListing> load_settled_receipts_at(const std::filesystem::path& folder) {
  auto listing = KELDANE_TRY(load_receipts_at(folder));
  for (auto& receipt : listing.receipts) {
    if (receipt_worker_gone(receipt)) {
      if (auto again = read_receipt_at(folder, receipt.idempotency_key); again && *again) receipt = std::move(**again);
    }
  }
  return listing;
}

ClaudeRunHistory load_history_at(const std::filesystem::path& folder, const std::filesystem::path& projects,
                                 platform::WallTime now) {
  auto listing = load_settled_receipts_at(folder);
  if (!listing) return {{}, {std::move(listing).error()}};
  // One unreadable receipt is a warning beside the others' rows, never an empty history.
  ClaudeRunHistory history{{}, std::move(listing->warnings)};
  for (const auto& receipt : listing->receipts) history.runs.push_back(history_record(receipt, projects, now));
  std::stable_sort(history.runs.begin(), history.runs.end(),
                   [](const auto& a, const auto& b) { return sort_key(a) > sort_key(b); });
  if (history.runs.size() > kHistoryRows) history.runs.resize(kHistoryRows);
  return history;
}

ClaudeRunHistory load_history() { return load_history_at(receipt_root(), projects_dir(), wall_now()); }

Result<std::optional<model::NightRunRecord>> load_record_at(const std::filesystem::path& folder,
                                                            const std::filesystem::path& projects,
                                                            std::string_view task_id, platform::WallTime now) {
  auto receipt = KELDANE_TRY(read_settled(folder, task_id));
  if (!receipt) return std::optional<model::NightRunRecord>();
  return std::optional<model::NightRunRecord>(history_record(*receipt, projects, now));
}

Result<std::optional<model::NightRunRecord>> load_record(std::string_view task_id) {
  return load_record_at(receipt_root(), projects_dir(), task_id, wall_now());
}

Result<model::NightRunDetail> load_detail_at(const std::filesystem::path& folder, const std::filesystem::path& projects,
                                             std::string_view task_id, platform::WallTime now) {
  auto found = KELDANE_TRY(read_settled(folder, task_id));
  if (!found) return fail("Claude 야간 실행 영수증을 찾지 못했습니다.");
  const ClaudeRunReceipt& receipt = *found;
  // Looked at before the transcript is read, so that a read made once the record is final is final.
  const bool record_final = transcript_settled(receipt, now);
  auto evidence = provider_evidence(receipt, projects);
  const bool settled = record_final || evidence.marker_found;
  const Open open = open_state(receipt, now);
  // A run cut short before Claude Code named its fork is judged on its own reason, not as an
  // unknown provenance, once its fork's transcript is found by the run's marker.
  const bool ended = open == Open::gone || receipt.state == "failed" || receipt.state == "timed_out";
  if (ended && !evidence.marker_found) {
    if (auto transcript = unnamed_fork_transcript(receipt, projects)) evidence = {true, std::move(transcript)};
  }
  const bool stale = open == Open::stale;
  const std::string status = open == Open::gone ? std::string("ended") : stale ? std::string("stale") : receipt.state;

  model::NightRunAttempt attempt;
  attempt.run_id = 1;
  attempt.profile = "Claude Code forked print worker";
  attempt.status = status;
  attempt.outcome = status_of(receipt, open, evidence.marker_found).outcome;
  attempt.started_at = receipt.started_at;
  attempt.ended_at = receipt.completed_at;
  attempt.duration_seconds = duration_of(receipt);
  attempt.worker_pid = receipt.worker_pid;
  attempt.summary = receipt.result;
  attempt.error = receipt.error;
  if (!attempt.error && open == Open::gone) attempt.error = std::string(kWorkerGone);
  if (!attempt.error && stale) attempt.error = "종결 영수증 없이 계약 시간이 지났습니다.";

  model::NightRunDetail detail;
  detail.generated_at = now_text(now);
  detail.surface = model::Provider::claude;
  detail.task_id = receipt.idempotency_key;
  detail.title = title_of(receipt);
  detail.project = project_of(receipt);
  detail.workspace = receipt.workspace;
  detail.task_status = status;
  detail.body = body_of(receipt.prompt);
  detail.max_runtime_seconds = static_cast<std::int64_t>(receipt.max_runtime_seconds);
  detail.goal_mode = false;
  detail.goal_max_turns = receipt.max_turns;
  detail.max_retries = 0;
  detail.idempotency_key = receipt.idempotency_key;
  detail.provenance_verified = evidence.marker_found;
  std::tie(detail.verdict, detail.verdict_reason) = verdict_of(receipt, open, evidence.marker_found, settled);
  detail.attempts = {std::move(attempt)};
  detail.events = events_of(receipt);
  if (!evidence.marker_found) {
    detail.warnings.push_back("fork된 Claude provider transcript에서 정확한 Keldane marker를 아직 확인하지 못했습니다.");
  }
  if (!evidence.transcript && receipt.fork_session_id) {
    detail.warnings.push_back("기록된 Claude fork session의 transcript를 찾지 못했습니다.");
  }
  if (stale) detail.warnings.push_back("로컬 영수증의 작업자 상태가 종결되지 않은 채 계약 시간보다 오래되었습니다.");
  detail.read_only = true;
  detail.methodology =
      "Keldane의 원자적 실행 영수증과 fork된 Claude provider transcript를 결합했습니다. 로컬 영수증은 프로세스 "
      "수명주기를, transcript marker는 공급자 측 계약 출처를 증명합니다.";
  return detail;
}

Result<model::NightRunDetail> load_detail(std::string_view task_id) {
  return load_detail_at(receipt_root(), projects_dir(), task_id, wall_now());
}

}  // namespace keldane::claude_dispatch::ledger
