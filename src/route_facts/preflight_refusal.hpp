#pragma once

// The text of a start refused because its last preflight no longer passes.

#include <string>
#include <string_view>

#include "model/preflight.hpp"

namespace keldane::dispatch {

// The route's sentence first, then the message of each check that blocks, so the user reads what
// changed since the approval and not only that something did.
std::string preflight_refusal(std::string_view sentence, const model::DispatchPreflight& fresh);

}  // namespace keldane::dispatch
