#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace keldane::time_utils {

// Unix milliseconds as the application's RFC 3339 text (UTC, "+00:00", a 3-digit fraction only
// when the millisecond part is not zero). Negative counts floor: -1 is 23:59:59.999 the day
// before the epoch. Absent outside the years 0000 to 9999.
std::optional<std::string> unix_millis_to_rfc3339(std::int64_t millis);

// Unix seconds the same way, never with a fraction.
std::optional<std::string> unix_seconds_to_rfc3339(std::int64_t seconds);

// The clock's current wall time as the application's RFC 3339 text.
std::string now_rfc3339(const platform::Clock& clock = platform::system_clock());

}  // namespace keldane::time_utils
