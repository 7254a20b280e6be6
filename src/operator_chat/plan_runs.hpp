#pragma once

#include <string>
#include <vector>

#include "model/plan.hpp"

// Which of a plan's runs can start, decided as the overnight view decides it, so that what the chat
// says about a plan and the card the view features name the same run.
namespace keldane::chat {

// The preflight of the candidate's run (its rank's first draft) is blocked; a plan not checked yet
// blocks nothing.
bool run_blocked(const model::OvernightPlan& plan, const model::OvernightCandidate& candidate);

// Why it is blocked: each blocking check as "label: message"; empty when it is not.
std::vector<std::string> blocked_because(const model::OvernightPlan& plan, const model::OvernightCandidate& candidate);

// The best-ranked candidate whose run is not blocked; none when every run is.
const model::OvernightCandidate* best_runnable(const model::OvernightPlan& plan);

}  // namespace keldane::chat
