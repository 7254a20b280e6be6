#pragma once

#include <string_view>

namespace keldane::night_coordinator::ledger {

// "kdl-portfolio-" and 20 hexadecimal digits (either case): the only plan identifiers that
// become file names.
bool safe_plan_id(std::string_view id);

}  // namespace keldane::night_coordinator::ledger
