#include "connectors/kept_logs.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

namespace keldane::connectors {

namespace {

// A handful of stores is all a user's tools keep.
constexpr std::size_t kKeptStoresLimit = 16;
// About 24 MB in all.
constexpr std::size_t kKeptFramesLimit = std::size_t{2} << 20;
std::atomic<std::size_t> frames_limit{kKeptFramesLimit};

struct Kept {
  std::string store;
  std::shared_ptr<const LogFrames> frames;
};

std::mutex kept_mutex;
// The most recently used first.
std::list<Kept> kept;

std::size_t kept_frames_in_all() {
  std::size_t frames = 0;
  for (const Kept& entry : kept) frames += entry.frames->count();
  return frames;
}

}  // namespace

std::shared_ptr<const LogFrames> kept_log_frames(const std::string& store) {
  std::lock_guard lock(kept_mutex);
  const auto found = std::find_if(kept.begin(), kept.end(), [&](const Kept& entry) { return entry.store == store; });
  if (found == kept.end()) return nullptr;
  kept.splice(kept.begin(), kept, found);
  return kept.front().frames;
}

void keep_log_frames(const std::string& store, std::shared_ptr<const LogFrames> frames) {
  std::lock_guard lock(kept_mutex);
  std::erase_if(kept, [&](const Kept& entry) { return entry.store == store; });
  const std::size_t limit = kept_frames_limit();
  if (!frames || frames->count() == 0 || frames->count() > limit) return;
  kept.push_front(Kept{store, std::move(frames)});
  while (kept.size() > kKeptStoresLimit || kept_frames_in_all() > limit) kept.pop_back();
}

void forget_log_frames(const std::string& store) {
  std::lock_guard lock(kept_mutex);
  std::erase_if(kept, [&](const Kept& entry) { return entry.store == store; });
}

std::size_t kept_frames_limit() { return frames_limit.load(std::memory_order_relaxed); }

void set_kept_frames_limit_for_testing(std::size_t frames) {
  frames_limit.store(frames != 0 ? frames : kKeptFramesLimit, std::memory_order_relaxed);
}

}  // namespace keldane::connectors
