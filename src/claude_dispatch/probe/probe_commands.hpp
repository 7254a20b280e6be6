#pragma once

// Short questions to the user's Claude Code command line: version, sign-in state, live agents.
// Each runs with a hard time limit and bounded output, and never through a shell.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "route_facts/probe_wait.hpp"

namespace keldane::claude_dispatch {

inline constexpr std::size_t kProbeOutputCap = 1024 * 1024;
// The agent list, with every background session the tool keeps, can be far longer.
inline constexpr std::size_t kAgentListCap = 16 * 1024 * 1024;

struct ProbeOutput {
  std::optional<int> exit_code;  // only when the process exited by itself
  bool success = false;          // exited with status 0
  std::string stdout_bytes;      // the whole standard output
};

// One entry of `claude agents --json --all`; other keys are ignored.
struct ClaudeAgentProbe {
  std::string session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::string> state = {};  // a stopped background session has only this
};

// Whether a fork of the session must wait: the list shows it at rest (idle, or ended) or it is
// busy. Mid-turn, waiting for a permission, and any word the mapping does not know, are busy.
bool agent_busy(const ClaudeAgentProbe& agent);

// How a probe is run; tests hand in one that fails.
using ProbeRunner = std::function<Result<platform::RunResult>(const platform::ProcessSpec&, platform::Duration)>;

// Standard input is the null device, standard error is dropped. A probe that outlives its wait
// is killed with its process group and nothing it printed is used; nor is output cut at the cap:
// an answer cut short is no answer.
Result<ProbeOutput> run_probe_command(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                      dispatch::ProbeWait wait = dispatch::ProbeWait::preflight,
                                      const ProbeRunner& runner = platform::run,
                                      std::size_t output_cap = kProbeOutputCap);

// The live agent list's entries for one session, in the order printed; nothing when the list
// cannot be had (no answer in time, a failed exit, output past kAgentListCap, no JSON array): the
// session's state is then not known. Only that session's entries are kept: a long list costs its
// text, read once.
std::optional<std::vector<ClaudeAgentProbe>> probe_agents(const std::filesystem::path& executable,
                                                          std::string_view session_id,
                                                          dispatch::ProbeWait wait = dispatch::ProbeWait::preflight,
                                                          const ProbeRunner& runner = platform::run);

// The agent list as printed, entry by entry: an element that cannot be read is passed over, but
// one that names `session_id` (when given, only its entries are kept), under either of two
// `sessionId` keys, stays as an entry without a status. Nothing when the text is not one JSON array.
std::optional<std::vector<ClaudeAgentProbe>> parse_agents(std::string_view text,
                                                          std::optional<std::string_view> session_id = std::nullopt);

}  // namespace keldane::claude_dispatch
