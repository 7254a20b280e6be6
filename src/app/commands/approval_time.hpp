#pragma once

#include <chrono>

#include "platform/clock.hpp"
#include "platform/time_text.hpp"

namespace keldane::app {

// The time an approval step is taken at, read with the registry's lock held: a challenge or a
// registered plan is valid from the moment it was made, not from when the call arrived.
inline platform::WallTime approval_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().now_wall());
}

}  // namespace keldane::app
