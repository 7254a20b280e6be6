#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/time_text.hpp"

namespace keldane::platform {

// A file's time in nanoseconds since the epoch, held at the ends of the 64-bit range: anyone can date
// a file past 2262 or before 1678, and such a time must read as the latest or earliest, never wrap.
std::int64_t file_time_nanos(const struct timespec& time);

WallTime file_wall_time(const struct timespec& time);

}  // namespace keldane::platform
