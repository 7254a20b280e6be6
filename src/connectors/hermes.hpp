#pragma once

#include <optional>
#include <string>

namespace keldane::connectors::hermes {

// Unix seconds with a fraction, rounded to the millisecond (halves away from zero), as the
// application's RFC 3339 text; absent when not finite or outside the writable dates.
std::optional<std::string> seconds_f64_to_rfc3339(double seconds);

}  // namespace keldane::connectors::hermes
