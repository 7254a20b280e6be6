#pragma once

// What the screen showed during one start, as signatures of 16x16-pixel blocks, and when it
// first showed what it settled on.

#include <cstdint>
#include <optional>
#include <vector>

namespace keldane::startup_bench {

using Nanos = std::int64_t;  // CLOCK_MONOTONIC

inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1000 * kMillisecond;

struct Frame {
  Nanos at = 0;
  std::vector<std::uint64_t> blocks;  // one hash per block, row by row
};

// Tells, while frames arrive, when the screen last showed something new. A change is new when
// it touches a block that had not changed for a second: an animation (a spinning mark, a
// blinking caret) keeps changing the same blocks and is not new after its first frame.
class SettleWatch {
 public:
  void add(const Frame& frame);
  std::optional<Nanos> last_new_change() const { return last_new_; }

 private:
  std::vector<std::uint64_t> previous_;
  std::vector<Nanos> changed_at_;  // per block; 0 while it has never changed
  std::optional<Nanos> last_new_;
};

// The time of the first frame from which on the screen stays what `frames.back()` shows until
// `watched_until`, leaving out blocks that animate (those that changed within `animation_window`
// before `watched_until`). nullopt when there are no frames.
std::optional<Nanos> settled_since(const std::vector<Frame>& frames, Nanos watched_until, Nanos animation_window);

// The share of blocks left out as animated by settled_since, for the report.
double animated_share(const std::vector<Frame>& frames, Nanos watched_until, Nanos animation_window);

}  // namespace keldane::startup_bench
