#pragma once

// Which processes carry the Codex night turns of one contract key: the night worker and the
// app-server it started, each named by pid and start time, and when the worker let its turn go.
// Codex's rollout says a turn is in progress until the turn itself writes its end; when the worker
// and its server were killed, only these names tell that nothing is left to write it. A turn runs
// only while its own pair is on record and at work: a record that cannot be read, or that names a
// process that is no night worker, keeps no turn running.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codex_dispatch/ledger/rollout_evidence.hpp"
#include "connectors/connectors.hpp"
#include "model/json/fields.hpp"
#include "platform/time_text.hpp"

namespace keldane::codex_dispatch::ledger {

// One worker's start of one turn. The turn id is known only once Codex has answered the start.
struct CodexTurnWorker {
  std::optional<std::string> turn_id;
  std::uint32_t worker_pid = 0;
  std::uint64_t worker_started = 0;  // clock ticks since boot, as /proc/<pid>/stat says
  std::uint32_t server_pid = 0;
  std::uint64_t server_started = 0;
  std::string recorded_at;
  // Written by the worker once its server is stopped: nothing of the turn writes after it.
  std::optional<std::string> ended_at;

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
// Linux never hands out a pid above this (PID_MAX_LIMIT).
inline constexpr std::uint32_t kMaxPid = 4'194'304;
// The worker's mode argument (argv[1]); its app-server's keeper is a copy of it and carries it too.
inline constexpr std::string_view kNightWorkerFlag = "--codex-night-worker";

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
// Marks the key's newest pair of this worker as ended at `ended_at`.
Status record_end_at(const std::filesystem::path& folder, std::string_view key, std::uint32_t worker_pid,
                     std::string_view ended_at);

Result<std::optional<CodexWorkerRecord>> read_worker_record_at(const std::filesystem::path& folder,
                                                              std::string_view key);

// What a recorded pair is now. `not_ours`: a pid alive with its recorded start time that is no
// Codex night worker (a damaged or forged record: PID 1 with its real start time never ends).
enum class PairState { at_work, ended, gone, not_ours };

// `ended` once the record says so; else `at_work` while the worker or its server is the process
// that wrote the record and alive; `not_ours` when either pid names another live process; else
// `gone` (ended, a zombie, or its pid taken by a newer process).
PairState pair_state(const CodexTurnWorker& worker);

inline constexpr std::string_view kWorkersGone =
    "Codex 야간 작업자와 app-server가 turn 완료 기록 없이 모두 종료되어 실행이 중단된 것으로 판정했습니다.";
inline constexpr std::string_view kWorkerEnded =
    "Codex 야간 작업자가 turn을 끝냈지만 provider rollout에 완료 기록이 없어 실행이 중단된 것으로 판정했습니다.";
inline constexpr std::string_view kWorkerNotRecorded =
    "Codex 작업자 기록에 이 turn을 맡은 작업자가 없어 실행 중으로 볼 수 없으므로 중단된 것으로 판정했습니다.";
inline constexpr std::string_view kWorkerNotOurs =
    "Codex 작업자 기록이 야간 작업자가 아닌 다른 프로세스를 가리켜 손상된 기록으로 보고 실행이 중단된 것으로 "
    "판정했습니다.";
inline constexpr std::string_view kWorkerRecordDamaged =
    "Codex 작업자 기록이 손상되어 이 turn이 실행 중인지 알 수 없으므로 중단된 것으로 판정했습니다: ";

// An in-progress marker runs on only while its own pair is on record and at work. Otherwise it has
// ended without a result and becomes failed with the reason: its pair ended or is gone, no pair of
// its own is on record, or the record is damaged (cannot be read, or names a process that is no
// night worker). `markers` are one thread's, in the rollout's order; only the keys' records in
// `folder` are read. Gives one note per damaged record, for the caller's warnings.
std::vector<std::string> settle_abandoned(std::vector<RunMarker>& markers, std::string_view thread_id,
                                          const std::filesystem::path& folder);

// The spans of Codex threads' logs that the night turns on record in `folder` wrote, by thread id:
// each from its pair's record; until the record says it ended, open while the pair is at work or
// gone without a word. Only the newest records are read, and only spans that can reach the last
// hour before `now`; a record that cannot be read gives none.
connectors::CodexNightTurns night_turns_at(const std::filesystem::path& folder, platform::WallTime now);

}  // namespace keldane::codex_dispatch::ledger

namespace keldane {

template <>
struct json::Fields<codex_dispatch::ledger::CodexTurnWorker> {
  using R = codex_dispatch::ledger::CodexTurnWorker;
  static constexpr std::string_view name = "CodexTurnWorker";
  static constexpr auto list = json::fields(
      json::field("turn_id", &R::turn_id), json::field("worker_pid", &R::worker_pid),
      json::field("worker_started", &R::worker_started), json::field("server_pid", &R::server_pid),
      json::field("server_started", &R::server_started), json::field("recorded_at", &R::recorded_at),
      json::field("ended_at", &R::ended_at));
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
