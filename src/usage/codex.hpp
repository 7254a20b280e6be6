#pragma once

#include "model/json/value.hpp"
#include "model/usage.hpp"
#include "usage/context.hpp"

// The Codex subscription's rate limits, asked of the Codex app-server over its JSON lines.
namespace keldane::usage::codex {

inline constexpr const char* kSourceLabel = "Codex app-server";

// Never fails: every failure is a record of state unavailable.
model::ResourceBudget load(const Context& context);
model::ResourceBudget load();

// The record of a reply that holds "/result/rateLimits"; exposed for the reply's own tests.
model::ResourceBudget read_reply(const json::Value& reply, const platform::Clock& clock);

}  // namespace keldane::usage::codex
