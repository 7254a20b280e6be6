#pragma once

// The preflight of a Hermes night run: six checks, the idempotency key and the exact commands an
// approved start runs on the dedicated board. Reads nothing itself; the environment holds the facts.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "hermes_dispatch/hermes_environment.hpp"
#include "model/preflight.hpp"
#include "model/route.hpp"
#include "model/run_draft.hpp"

namespace keldane::dispatch {

// "kdl-night-" and the first ten bytes of the contract fingerprint in hexadecimal.
// The "--max-runtime" minutes of a time budget: half away from zero, saturated to the unsigned
// 32-bit range; NaN gives 0.
std::uint64_t hermes_runtime_minutes(double hours);

std::string hermes_idempotency_key(const model::NightRunDraft& draft, const model::ExecutionRoute& route);

model::DispatchPreflight preview_hermes(const model::NightRunDraft& draft, const model::ExecutionRoute& route,
                                        const HermesDispatchEnvironment& environment);

// Level pass with the pass message when `ok`, else level block with the block message.
model::PreflightCheck check(std::string_view key, std::string_view label, bool ok, std::string_view pass_message,
                            std::string_view block_message);

// Before each step of an approved start: the fresh preflight must still pass and still describe
// the approved run.
Status validate_approved_preflight(const model::DispatchPreflight& approved, const model::DispatchPreflight& current);

}  // namespace keldane::dispatch
