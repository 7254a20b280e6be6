#pragma once

// Which processes carry the Codex night turns of one contract key: the night worker and the
// app-server it started, each named by pid and start time. Codex's rollout says a turn is in
// progress until the turn itself writes its end; when the worker and its server were killed, only
// these names tell that nothing is left to write it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codex_dispatch/ledger/rollout_evidence.hpp"
#include "model/json/fields.hpp"

namespace keldane::codex_dispatch::ledger {

// One worker's start of one turn. The turn id is known only once Codex has answered the start.
struct CodexTurnWorker {
  std::optional<std::string> turn_id;
  std::uint32_t worker_pid = 0;
  std::uint64_t worker_started = 0;  // clock ticks since boot, as /proc/<pid>/stat says
  std::uint32_t server_pid = 0;
  std::uint64_t server_started = 0;
  std::string recorded_at;

  bool operator==(const CodexTurnWorker&) const = default;
};

// The workers of one key's turns, oldest first, the newest kMaxRecordedWorkers of them.
struct CodexWorkerRecord {
  std::uint32_t version = 1;
  std::string idempotency_key;
  std::string thread_id;
  std::vector<CodexTurnWorker> workers;

  bool operator==(const CodexWorkerRecord&) const = default;
};

inline constexpr std::size_t kMaxRecordedWorkers = 8;

// <data>/keldane/night-runs/codex; created at the first write.
std::filesystem::path worker_record_root();

// "kdl-codex-" and 24 hexadecimal digits: the only keys that become file names.
bool is_worker_record_key(std::string_view key);

// Adds a worker to the key's record (a record of another thread is started afresh).
Status record_worker_at(const std::filesystem::path& folder, std::string_view key, std::string_view thread_id,
                        const CodexTurnWorker& worker);
// Names the turn of the key's newest worker that has none yet and was this process pair.
Status record_turn_at(const std::filesystem::path& folder, std::string_view key, std::uint32_t worker_pid,
                      std::string_view turn_id);

Result<std::optional<CodexWorkerRecord>> read_worker_record_at(const std::filesystem::path& folder,
                                                              std::string_view key);

// Both the worker and its app-server have ended (or their pids belong to other processes now).
bool workers_gone(const CodexTurnWorker& worker);

inline constexpr std::string_view kWorkersGone =
    "Codex 야간 작업자와 app-server가 turn 완료 기록 없이 모두 종료되어 실행이 중단된 것으로 판정했습니다.";

// An in-progress marker whose own worker and server are both gone has ended without a result: it
// becomes failed with that reason. `markers` are one thread's, in the rollout's order; only the
// keys' records in `folder` are read, and a record that cannot be read changes nothing.
void settle_abandoned(std::vector<RunMarker>& markers, std::string_view thread_id,
                      const std::filesystem::path& folder);

}  // namespace keldane::codex_dispatch::ledger

namespace keldane {

template <>
struct json::Fields<codex_dispatch::ledger::CodexTurnWorker> {
  using R = codex_dispatch::ledger::CodexTurnWorker;
  static constexpr std::string_view name = "CodexTurnWorker";
  static constexpr auto list = json::fields(
      json::field("turn_id", &R::turn_id), json::field("worker_pid", &R::worker_pid),
      json::field("worker_started", &R::worker_started), json::field("server_pid", &R::server_pid),
      json::field("server_started", &R::server_started), json::field("recorded_at", &R::recorded_at));
};

template <>
struct json::Fields<codex_dispatch::ledger::CodexWorkerRecord> {
  using R = codex_dispatch::ledger::CodexWorkerRecord;
  static constexpr std::string_view name = "CodexWorkerRecord";
  static constexpr auto list =
      json::fields(json::field("version", &R::version), json::field("idempotency_key", &R::idempotency_key),
                   json::field("thread_id", &R::thread_id), json::field("workers", &R::workers));
};

}  // namespace keldane
