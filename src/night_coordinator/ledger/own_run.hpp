#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "model/night_run.hpp"
#include "night_coordinator/ledger/plan.hpp"
#include "platform/time_text.hpp"

// Which run of a contract key is a plan item's own. Keys derive from the draft, so a draft
// approved again on a later night shares its key with the runs of earlier nights: the key finds
// the candidates, the item's own start and settling decide.
namespace keldane::night_coordinator {

// How long after its start an item must have its own run on record. A start can hold an item
// for over a minute (the Codex launch waits up to 65 s for its worker's handshake, after the
// route's probes), and a route writes its record only once its run has begun: until then a
// missing record is a run not yet seen, not a lost one.
inline constexpr auto kRecordGrace = std::chrono::seconds(120);

// When an item's own run can have come into being: from the item's start, taken down to the whole
// second (the coarsest time a route writes), to the moment the coordinator settled it; open while
// the item is open.
struct RunSpan {
  platform::WallTime from;
  std::optional<platform::WallTime> until;
};

// Nothing for an item never handed to its route (pending, or skipped before its start): it has no
// run of its own, whatever its key finds.
std::optional<RunSpan> own_run_span(const CoordinatorItem& item);

// The first of `runs` (oldest first) that came into being within the item's span: its creation
// time, else its start. A run with neither cannot be placed and is never the item's.
std::optional<model::NightRunRecord> own_run(std::vector<model::NightRunRecord> runs, const CoordinatorItem& item);

// The run of an item left uncertain, which may have come into being after the coordinator stopped
// waiting on its start: the first of `runs` that came into being since the item's start.
std::optional<model::NightRunRecord> own_late_run(std::vector<model::NightRunRecord> runs, const CoordinatorItem& item);

}  // namespace keldane::night_coordinator
