#include "platform/file_time.hpp"

#include <chrono>
#include <limits>

namespace keldane::platform {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::int64_t file_time_nanos(const struct timespec& time) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const auto seconds = static_cast<std::int64_t>(time.tv_sec);
  // tv_nsec is below one second, so one second of room on each side keeps the sum in range.
  if (seconds > kMax / kNanosPerSecond - 1) return kMax;
  if (seconds < kMin / kNanosPerSecond + 1) return kMin;
  return seconds * kNanosPerSecond + static_cast<std::int64_t>(time.tv_nsec);
}

WallTime file_wall_time(const struct timespec& time) {
  return WallTime(std::chrono::nanoseconds(file_time_nanos(time)));
}

}  // namespace keldane::platform
