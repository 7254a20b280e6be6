#pragma once

#include <string>
#include <string_view>

#include "model/plan.hpp"
#include "model/run_draft.hpp"

// The exact run that an approval of one scheduled candidate would start: the goal contract, the
// prompt and the fixed permission flags. A pure function of the candidate, so the same candidate
// always gives the same bytes (the dispatch hashes them).
namespace keldane::night_contract {

// Longest goal, outcome, verification or boundary text, in characters.
inline constexpr std::size_t kFieldLimit = 1200;

// White space collapsed to single spaces and the result cut at 1,200 characters, with no marker.
std::string clean(std::string_view text);

model::NightRunDraft build(const model::OvernightCandidate& candidate);

}  // namespace keldane::night_contract
