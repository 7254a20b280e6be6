#include "codex_dispatch/ledger/worker_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "model/json/json.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process_liveness.hpp"
#include "platform/time_text.hpp"

namespace keldane::codex_dispatch::ledger {
namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr std::size_t kMaxKeyBytes = 128;
constexpr auto kUnsafeKey = "Codex 작업자 기록 식별자가 안전하지 않습니다.";

std::string file_of(const std::filesystem::path& folder, std::string_view key) {
  return (folder / (std::string(key) + ".json")).string();
}

bool valid(const CodexWorkerRecord& record) {
  return record.version == 1 && is_worker_record_key(record.idempotency_key) && !record.thread_id.empty() &&
         record.workers.size() <= kMaxRecordedWorkers;
}

Status write(const std::filesystem::path& folder, const CodexWorkerRecord& record) {
  if (!valid(record)) return fail("Codex 작업자 기록이 안전 경계를 만족하지 않습니다.");
  if (!platform::ensure_private_dir(folder.string())) return fail("Codex 작업자 기록 폴더를 만들지 못했습니다.");
  const auto bytes = json::to_pretty(record);
  if (bytes.size() > kMaxRecordBytes) return fail("Codex 작업자 기록이 너무 큽니다.");
  auto replaced = platform::replace_atomically(file_of(folder, record.idempotency_key), bytes);
  if (!replaced) return fail("Codex 작업자 기록을 남기지 못했습니다: " + replaced.error().message);
  return {};
}

// A process that has ended but is not yet collected by its parent has ended all the same.
bool gone(std::uint32_t pid, std::uint64_t started) {
  const int id = static_cast<int>(pid);
  if (id <= 0) return true;
  if (const auto stat = platform::read_process_stat(id); stat && stat->state == 'Z') return true;
  // A start time that could not be read when it was recorded leaves the pid alone to tell.
  if (started == 0) return !platform::is_alive(id);
  return !platform::is_same_process(id, started);
}

// The worker of `marker`: the newest that named its turn, else, for the newest marker of the key, the
// newest worker that had not learnt its turn when it stopped writing (killed between the start and
// Codex's answer).
const CodexTurnWorker* worker_of(const CodexWorkerRecord& record, const RunMarker& marker, bool newest_of_key) {
  if (marker.turn_id) {
    const auto named = std::ranges::find(record.workers.rbegin(), record.workers.rend(), marker.turn_id,
                                         &CodexTurnWorker::turn_id);
    if (named != record.workers.rend()) return &*named;
  }
  if (!newest_of_key || record.workers.empty() || record.workers.back().turn_id) return nullptr;
  return &record.workers.back();
}

}  // namespace

std::filesystem::path worker_record_root() { return platform::night_runs_dir() / "codex"; }

bool is_worker_record_key(std::string_view key) {
  if (key.size() <= kNightKeyPrefix.size() || key.size() > kMaxKeyBytes || !key.starts_with(kNightKeyPrefix)) {
    return false;
  }
  return std::ranges::all_of(key.substr(kNightKeyPrefix.size()), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<std::optional<CodexWorkerRecord>> read_worker_record_at(const std::filesystem::path& folder,
                                                              std::string_view key) {
  if (!is_worker_record_key(key)) return fail(kUnsafeKey);
  auto bytes = platform::read_file_capped(file_of(folder, key), kMaxRecordBytes, platform::FollowSymlinks::No);
  if (!bytes) {
    if (bytes.error().kind == platform::FileErrorKind::NotFound) return std::optional<CodexWorkerRecord>();
    return fail("Codex 작업자 기록을 읽지 못했습니다.");
  }
  auto record = json::read_text<CodexWorkerRecord>(*bytes);
  if (!record || !valid(*record) || record->idempotency_key != key) {
    return fail("Codex 작업자 기록 형식이 올바르지 않습니다.");
  }
  return std::optional<CodexWorkerRecord>(std::move(*record));
}

Status record_worker_at(const std::filesystem::path& folder, std::string_view key, std::string_view thread_id,
                        const CodexTurnWorker& worker) {
  if (!is_worker_record_key(key)) return fail(kUnsafeKey);
  // A damaged record is replaced: what it named cannot be told any more, and this worker must be.
  auto record = read_worker_record_at(folder, key).value_or(std::nullopt).value_or(CodexWorkerRecord{});
  if (record.thread_id != thread_id) record = CodexWorkerRecord{};
  record.idempotency_key = std::string(key);
  record.thread_id = std::string(thread_id);
  record.workers.push_back(worker);
  if (record.workers.size() > kMaxRecordedWorkers) record.workers.erase(record.workers.begin());
  return write(folder, record);
}

Status record_turn_at(const std::filesystem::path& folder, std::string_view key, std::uint32_t worker_pid,
                      std::string_view turn_id) {
  auto record = KELDANE_TRY(read_worker_record_at(folder, key));
  if (!record || record->workers.empty()) return fail("Codex 작업자 기록을 찾지 못했습니다.");
  auto& newest = record->workers.back();
  if (newest.worker_pid != worker_pid || newest.turn_id) return fail("Codex 작업자 기록이 다른 작업자를 가리킵니다.");
  newest.turn_id = std::string(turn_id);
  return write(folder, *record);
}

bool workers_gone(const CodexTurnWorker& worker) {
  return gone(worker.worker_pid, worker.worker_started) && gone(worker.server_pid, worker.server_started);
}

void settle_abandoned(std::vector<RunMarker>& markers, std::string_view thread_id,
                      const std::filesystem::path& folder) {
  for (std::size_t index = 0; index < markers.size(); ++index) {
    auto& marker = markers[index];
    if (marker.status != "inProgress") continue;
    const auto record = read_worker_record_at(folder, marker.client_id);
    if (!record || !*record || (*record)->thread_id != thread_id) continue;
    const bool newest_of_key = std::none_of(markers.begin() + static_cast<std::ptrdiff_t>(index) + 1, markers.end(),
                                            [&](const RunMarker& later) { return later.client_id == marker.client_id; });
    const auto* worker = worker_of(**record, marker, newest_of_key);
    if (worker == nullptr || !workers_gone(*worker)) continue;
    marker.status = "failed";
    marker.error = std::string(kWorkersGone);
    if (marker.events.size() >= kMaxMarkerEvents) {
      marker.events.erase(marker.events.begin());
      ++marker.left_out_events;
    }
    marker.events.push_back({"worker_gone", std::nullopt, std::string(kWorkersGone)});
  }
}

}  // namespace keldane::codex_dispatch::ledger
