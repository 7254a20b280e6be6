#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/plan.hpp"

// Which of a plan's runs can start, decided as the overnight view decides it, so that what the chat
// says about a plan and the card the view features name the same run.
namespace keldane::chat {

// The check of the candidate's run: the preflight of the first draft of its rank. None for a plan
// not checked yet.
const model::DispatchPreflight* run_preflight(const model::OvernightPlan& plan, std::uint64_t rank);

// Its run's preflight is blocked. A blocked draft keeps the rank it was checked at.
bool run_blocked(const model::OvernightPlan& plan, const model::OvernightCandidate& candidate);

// Why it is blocked: each blocking check as "label: message"; empty when it is not.
std::vector<std::string> blocked_because(const model::OvernightPlan& plan, const model::OvernightCandidate& candidate);

// The best-ranked candidate whose run is not blocked; none when every run is.
const model::OvernightCandidate* best_runnable(const model::OvernightPlan& plan);

}  // namespace keldane::chat
