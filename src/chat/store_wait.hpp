#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

// How a chat store connection waits for the write lock another connection holds. A fixed busy
// timeout gives up after so many seconds however busy the other writers are, and on a loaded
// machine a writer can lose every race for that long; this one waits while the store moves.
namespace keldane::chat::sqlite {

struct WaitLimits {
  // No commit by anyone for this long: the holder is stuck, not slow.
  std::chrono::milliseconds stalled{15'000};
  // However much the others commit, one wait ends here.
  std::chrono::milliseconds longest{120'000};
};

class WriterWait {
 public:
  WriterWait(std::filesystem::path store, WaitLimits limits) : store_(std::move(store)), limits_(limits) {}

  // SQLite's busy handler: `self` is a WriterWait, `attempts` counts the calls of this one wait.
  static int on_busy(void* self, int attempts) noexcept;

  // Why the last wait was given up; cleared when a statement starts.
  const std::optional<std::string>& gave_up() const { return gave_up_; }
  void clear() { gave_up_.reset(); }

  WaitLimits limits() const { return limits_; }
  void set_limits(WaitLimits limits) { limits_ = limits; }

 private:
  using Clock = std::chrono::steady_clock;

  // What a commit changes on disk: the log grows or is rewritten, the main file takes a checkpoint.
  struct Mark {
    bool present = false;
    unsigned long long inode = 0;
    long long size = 0;
    long long changed_ns = 0;
    bool operator==(const Mark&) const = default;
  };
  struct Marks {
    Mark store;
    Mark log;
    bool operator==(const Marks&) const = default;
  };
  Marks look() const;
  bool wait_more(int attempts);

  std::filesystem::path store_;
  WaitLimits limits_;
  Clock::time_point began_{};
  Clock::time_point moved_{};
  Marks seen_{};
  std::optional<std::string> gave_up_;
};

}  // namespace keldane::chat::sqlite
