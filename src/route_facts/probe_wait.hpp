#pragma once

// How long a route waits for its tool's answers to the probes before a run. The plan's preflight
// asks while the user waits for a whole plan; a start asks again just before launching, often
// while other tools start beside it, where one slow answer would block the lane for the night. A
// refusal (an exit, a missing program, a signed-out tool) comes at once either way: only silence
// waits the whole time.

#include <chrono>

namespace keldane::dispatch {

enum class ProbeWait { preflight, start };

constexpr std::chrono::seconds probe_wait(ProbeWait wait) {
  return wait == ProbeWait::start ? std::chrono::seconds(20) : std::chrono::seconds(6);
}

}  // namespace keldane::dispatch
