#pragma once

#include "model/json/value.hpp"
#include "model/usage.hpp"
#include "usage/context.hpp"

// The Claude subscription's usage windows, taken from the OpenClaw command line's usage report
// (Claude Code itself has no such report).
namespace keldane::usage::claude {

inline constexpr const char* kSourceLabel = "OpenClaw usage adapter";

// Never fails: every failure is a record of state unavailable.
model::ResourceBudget load(const Context& context);
model::ResourceBudget load();

// The record of a report (a value with "runtimeVersion" and "usage"); exposed for its own tests.
model::ResourceBudget read_report(const json::Value& report, const platform::Clock& clock);

}  // namespace keldane::usage::claude
