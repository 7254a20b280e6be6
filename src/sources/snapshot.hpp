#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "connectors/connectors.hpp"
#include "model/session.hpp"
#include "platform/time_text.hpp"

namespace keldane {

using SourceReader = std::function<model::ConnectorOutput(const connectors::SourceContext&)>;

// One reader per outside tool, run in this (the provider) order.
struct SourceReaders {
  SourceReader codex;
  SourceReader grok;
  SourceReader claude;
  SourceReader cursor;
  SourceReader hermes;
  SourceReader openclaw;
};

// The six real readers.
SourceReaders default_readers();

inline constexpr std::string_view kSnapshotPrivacyNote =
    "대화 본문은 읽지 않습니다. 공급자 소유 파일과 데이터베이스는 읽기 전용입니다.";

// A snapshot whose sessions still lie where their readers left them: `merged` points into `outputs`
// in the snapshot's order, and `rest` holds everything else (its session list empty). Writing it
// out needs no copy of thirteen thousand sessions; take() makes the plain snapshot. Moving it keeps
// the pointers valid, as moving a vector keeps its elements in place.
struct GatheredSnapshot {
  GatheredSnapshot() = default;
  GatheredSnapshot(GatheredSnapshot&&) = default;
  GatheredSnapshot& operator=(GatheredSnapshot&&) = default;
  // A copy would point into the original's sessions.
  GatheredSnapshot(const GatheredSnapshot&) = delete;
  GatheredSnapshot& operator=(const GatheredSnapshot&) = delete;

  std::vector<model::ConnectorOutput> outputs;
  std::vector<model::Session*> merged;
  model::Snapshot rest;

  model::Snapshot take() &&;
};

// Runs the six readers, each on its own thread, and merges their answers without the context's own
// sessions, its night forks shown as background children of the sessions they continue. A reader that fails becomes an unavailable source; only a thread that cannot be started
// fails the call.
Result<GatheredSnapshot> gather_snapshot(const connectors::SourceContext& context, const SourceReaders& readers);
Result<model::Snapshot> build_snapshot(const connectors::SourceContext& context, const SourceReaders& readers);

// The real home folder, clock and readers; nothing is left out as the application's own.
Result<GatheredSnapshot> gather_snapshot();
Result<model::Snapshot> build_snapshot();

// The snapshot, or, when the readers could not even be started, every source unavailable with the
// reason and `now` as the time taken, so that an overview or a plan still arrives.
model::Snapshot snapshot_or_unavailable(const connectors::SourceContext& context, const SourceReaders& readers,
                                        platform::WallTime now);
GatheredSnapshot gather_or_unavailable(const connectors::SourceContext& context, const SourceReaders& readers,
                                       platform::WallTime now);

// One reader's thread and what it answered; no answer means it stopped abnormally.
struct ReaderRun {
  std::thread thread;
  std::optional<model::ConnectorOutput> output;
};

// Waits for the reader and gives its answer, or the unavailable "connector-worker" source.
model::ConnectorOutput join_connector(ReaderRun& run, model::Provider provider);

// The snapshot of six answers (in provider order): summaries, warnings and the merged sessions.
GatheredSnapshot gather_outputs(std::vector<model::ConnectorOutput> outputs, std::string generated_at);
model::Snapshot assemble_snapshot(std::vector<model::ConnectorOutput> outputs, std::string generated_at);

// De-duplicates by id (the later update time wins, compared as instants), orders newest first
// (sessions without an update time last, ties by id) and marks inferred states without time stale.
std::vector<model::Session> merge_sessions(std::vector<model::Session> sessions);

}  // namespace keldane
