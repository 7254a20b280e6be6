#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/replaceable.hpp"
#include "night_coordinator/workspace_evidence/snapshot.hpp"
#include "platform/time_text.hpp"

// A capture bounded in time however the workspace is laid out: it runs in a child of the app's own
// executable, and past its bound the child and everything it started are ended, so a read that
// hangs (a file, a Git box) holds up nothing. A capture that does not answer leaves a snapshot that
// says why; the item's evidence is then uncertain, and the night goes on.
namespace keldane::night_coordinator::workspace_evidence {

// Above the bounds inside a capture (a few Git boxes of seconds each, the walk, the hashing).
inline constexpr std::chrono::seconds kCaptureLimit{60};
// The mode argument of the child.
inline constexpr std::string_view kCaptureWorkerFlag = "--workspace-capture-worker";

// Where a capture runs: a child of `executable`, which must take kCaptureWorkerFlag; without one
// (a program that cannot host the child), in this process and unbounded.
struct CaptureChild {
  std::optional<std::filesystem::path> executable;
  std::chrono::milliseconds limit = kCaptureLimit;
};
using ScopedCaptureChild = Replaceable<CaptureChild>::Scoped;

// Said once at the start by a program that takes kCaptureWorkerFlag: its captures run in children
// of `executable`, itself.
void host_captures_in(std::filesystem::path executable);

// `capture` and `capture_after` in a child, within the bound.
WorkspaceSnapshot bounded_capture(std::string_view workspace, platform::WallTime now);
WorkspaceSnapshot bounded_capture_after(std::string_view workspace, const WorkspaceSnapshot& baseline,
                                        platform::WallTime now);

// The child's side: one request on standard input, one snapshot on standard output.
void run_capture_worker_from_stdin();

}  // namespace keldane::night_coordinator::workspace_evidence
