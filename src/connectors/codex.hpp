#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "connectors/connectors.hpp"
#include "model/session.hpp"

// Codex threads from its thread index (~/.codex/state_5.sqlite), live state from its log database.
namespace keldane::connectors::codex {

model::ConnectorOutput load(const SourceContext& context);

// The threads that wrote a row of Codex's log (logs_2.sqlite, open as `db`, read in the caller's
// read) at or after `since` (Unix seconds) that is not one of the application's night turns' (see
// CodexNightTurn); `only`, when given, the one thread asked about. A night turn's rows lie in its
// span (open spans reach `now`) and come from the process that wrote the thread first within it.
Result<std::set<std::string>> live_threads(sqlite3* db, std::int64_t since, std::int64_t now,
                                           const CodexNightTurns& turns,
                                           std::optional<std::string_view> only = std::nullopt);

// `subagent` when the thread's `source` mentions "subagent" or "thread_spawn", else `interactive`.
model::NativeKind native_kind(std::string_view source);

}  // namespace keldane::connectors::codex
