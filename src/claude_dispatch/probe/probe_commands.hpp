#pragma once

// Short questions to the user's Claude Code command line: version, sign-in state, live agents.
// Each runs with a hard time limit and bounded output, and never through a shell.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "route_facts/probe_wait.hpp"

namespace keldane::claude_dispatch {

inline constexpr std::size_t kProbeOutputCap = 1024 * 1024;

struct ProbeOutput {
  std::optional<int> exit_code;  // only when the process exited by itself
  bool success = false;          // exited with status 0
  std::string stdout_bytes;      // the first MiB of standard output
};

// One entry of `claude agents --json --all`; other keys are ignored.
struct ClaudeAgentProbe {
  std::string session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
};

// How a probe is run; tests hand in one that fails.
using ProbeRunner = std::function<Result<platform::RunResult>(const platform::ProcessSpec&, platform::Duration)>;

// Standard input is the null device, standard error is dropped. A probe that outlives its wait
// is killed with its process group and nothing it printed is used.
Result<ProbeOutput> run_probe_command(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                      dispatch::ProbeWait wait = dispatch::ProbeWait::preflight,
                                      const ProbeRunner& runner = platform::run);

// The live agent list in the order printed; empty on any failure.
std::vector<ClaudeAgentProbe> probe_agents(const std::filesystem::path& executable,
                                           dispatch::ProbeWait wait = dispatch::ProbeWait::preflight);

// The agent list as printed: one JSON array, an element without `sessionId` spoils all of it.
std::optional<std::vector<ClaudeAgentProbe>> parse_agents(std::string_view text);

}  // namespace keldane::claude_dispatch
