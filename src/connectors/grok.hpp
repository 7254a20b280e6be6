#pragma once

#include <chrono>
#include <filesystem>

namespace keldane::connectors::grok {

// The agent touches its lock files while it works: one modified at most 120 seconds before `now`
// (symbolic links followed) marks the session live. A time in the future does not count.
bool lock_is_recent(const std::filesystem::path& lock_file, std::chrono::system_clock::time_point now);

}  // namespace keldane::connectors::grok
