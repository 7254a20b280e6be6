#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldane::platform {

// An instant with nanosecond precision; the same type as the system clock's time points.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// How a UTC time ends: the application's texts use "+00:00"; typed values in the plan
// and review ledgers use "Z".
enum class UtcMark { NumericOffset, LetterZ };

// RFC 3339 text of an instant in UTC. The fraction is written only when the sub-second part
// is not zero, with 3, 6 or 9 digits, the fewest that hold it exactly.
std::string format_rfc3339(WallTime instant, UtcMark mark = UtcMark::NumericOffset);

// The same instant written in the local time of the given offset, ending in that offset
// (a zero offset is written "+00:00").
// REQUIRES: |offset| < 24 h
std::string format_rfc3339(WallTime instant, std::chrono::minutes offset);

// RFC 3339 text in UTC of whole Unix seconds plus a sub-second part (0 to 999,999,999 ns).
// Absent outside the years RFC 3339 can write (0000 to 9999).
std::optional<std::string> format_unix_rfc3339(std::int64_t seconds, std::chrono::nanoseconds subsecond,
                                               UtcMark mark = UtcMark::NumericOffset);

struct Rfc3339Time {
  WallTime instant;
  std::chrono::minutes offset{0};  // the offset the text was written in; "Z" and "-00:00" read as 0
};

// Reads strict RFC 3339 date-time text: "T" (or "t") between date and time, seconds required,
// a fraction of any length (digits past nanoseconds are dropped), and "Z", "z" or a ±HH:MM
// offset. A leap second (:60) reads as the first instant of the next minute. Absent for
// anything else, or an instant WallTime cannot hold (before 1677 or after 2262).
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// Only the instant, for comparing times written with different offsets.
std::optional<WallTime> parse_rfc3339_instant(std::string_view text);

// A store's time text written again in the same offset, "Z" becoming "+00:00" and the fraction
// in the fewest of 3, 6 or 9 digits. Absent when the text does not parse.
std::optional<std::string> rewrite_rfc3339(std::string_view text);

// Hours as whole milliseconds: hours × 3,600,000 rounded half away from zero. Absent for a
// non-finite value or one beyond the 64-bit range.
std::optional<std::chrono::milliseconds> hours_to_millis(double hours);

// Date arithmetic that answers absent instead of overflowing WallTime.
std::optional<WallTime> add_duration(WallTime instant, std::chrono::nanoseconds amount);
std::optional<WallTime> add_seconds(WallTime instant, std::int64_t seconds);
std::optional<WallTime> add_millis(WallTime instant, std::int64_t millis);
// Adds hours_to_millis(hours).
std::optional<WallTime> add_hours(WallTime instant, double hours);

}  // namespace keldane::platform
