#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace keldane::platform {

// Wall and monotonic time behind one interface, so tests can hold time still or move it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_wall() const = 0;
  virtual std::chrono::steady_clock::time_point now_monotonic() const = 0;
};

// The process's real clock.
const Clock& system_clock();

// A clock that moves only when told to. Safe to read from other threads while a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall = {});

  std::chrono::system_clock::time_point now_wall() const override;
  std::chrono::steady_clock::time_point now_monotonic() const override;

  // Sets the wall time only; monotonic time never jumps back.
  void set_wall(std::chrono::system_clock::time_point wall);
  // Moves both clocks forward by the same amount.
  // REQUIRES: step >= 0
  void advance(std::chrono::nanoseconds step);

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> monotonic_ns_{0};
};

}  // namespace keldane::platform
