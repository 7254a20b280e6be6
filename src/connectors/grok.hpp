#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "connectors/connectors.hpp"

namespace keldane::connectors::grok {

// What `load` answers, keeping the newest `bound` sessions where `load` keeps kMaxKeptSessions: a
// test shows the selection on a hundred session folders instead of ten thousand.
model::ConnectorOutput load_newest(const SourceContext& context, std::size_t bound);

// The agent touches its lock files while it works: one modified at most 120 seconds before `now`
// (symbolic links followed) marks the session live. A time in the future does not count.
bool lock_is_recent(const std::filesystem::path& lock_file, std::chrono::system_clock::time_point now);

}  // namespace keldane::connectors::grok
