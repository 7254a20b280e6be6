#pragma once

// The Claude night worker mode: one approved fork, checked again here, claimed in its receipt,
// started, answered in one reply line, then guarded until Claude Code ends.

#include <functional>
#include <string>
#include <string_view>

namespace keldane::claude_dispatch::worker {

// Reads the request from standard input and writes the one reply line on standard output.
// Returns once Claude Code has ended and the last receipt write is done, or at the first refusal.
void run_night_worker_from_stdin();

// The same after the input was read; `reply` is called exactly once with the reply line.
void run_night_worker(std::string_view input, const std::function<void(const std::string&)>& reply);

}  // namespace keldane::claude_dispatch::worker
