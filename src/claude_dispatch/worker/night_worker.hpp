#pragma once

// The Claude night worker mode: one approved fork, checked again here, claimed in its receipt,
// started, answered in one reply line, then guarded until Claude Code ends.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude_dispatch/probe/probe_commands.hpp"
#include "route_facts/probe_wait.hpp"

namespace keldane::claude_dispatch::worker {

// The busy check just before the fork waits as long as a start's probes do: the preflight's
// shorter wait, missed on a loaded machine, would leave the session's state not known.
inline constexpr dispatch::ProbeWait kLastBusyCheckWait = dispatch::ProbeWait::start;

// The source session's part of the agent list, asked just before the fork; nothing when the list
// cannot be had. `runner` runs the listing (tests see the wait it is given).
std::optional<std::vector<ClaudeAgentProbe>> last_busy_check(const std::filesystem::path& executable,
                                                             std::string_view session_id,
                                                             const ProbeRunner& runner = platform::run);

// Reads the request from standard input and writes the one reply line on standard output.
// Returns once Claude Code has ended and the last receipt write is done, or at the first refusal.
void run_night_worker_from_stdin();

// The same after the input was read; `reply` is called exactly once with the reply line.
void run_night_worker(std::string_view input, const std::function<void(const std::string&)>& reply);

}  // namespace keldane::claude_dispatch::worker
