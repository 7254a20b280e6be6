#pragma once

#include <string_view>

#include "connectors/connectors.hpp"
#include "model/session.hpp"

// Codex threads from its thread index (~/.codex/state_5.sqlite), live state from its log database.
namespace keldane::connectors::codex {

model::ConnectorOutput load(const SourceContext& context);

// `subagent` when the thread's `source` mentions "subagent" or "thread_spawn", else `interactive`.
model::NativeKind native_kind(std::string_view source);

}  // namespace keldane::connectors::codex
