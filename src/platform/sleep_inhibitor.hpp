#pragma once

#include <optional>
#include <string_view>

namespace keldane::platform {

// A logind idle and sleep inhibitor lock, held for as long as this object lives. Linux's stand-in
// for running under caffeinate: the coordinator and the night workers hold one while they work.
class SleepInhibitor {
 public:
  // Asks logind on the system bus for a blocking "idle:sleep" lock, waiting at most two seconds.
  // Absent when there is no system bus, no logind, or the lock is refused: callers run on without.
  static std::optional<SleepInhibitor> take(std::string_view reason);

  SleepInhibitor(SleepInhibitor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SleepInhibitor& operator=(SleepInhibitor&& other) noexcept;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  ~SleepInhibitor();

 private:
  explicit SleepInhibitor(int fd) : fd_(fd) {}
  int fd_ = -1;  // logind keeps the lock until every copy of this descriptor is closed
};

}  // namespace keldane::platform
