#pragma once

// A short look at the Codex app-server before night runs are offered: does it start, answer
// initialize and list its models. Run once for a batch of drafts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "route_facts/probe_wait.hpp"

namespace keldane::codex_dispatch {

struct CodexProtocolProbe {
  std::optional<std::string> user_agent;
  std::optional<std::string> error_text;
  std::uint64_t model_count = 0;
  bool program_found = false;  // the executable is a regular file; without it nothing was started
  bool ok = false;

  bool operator==(const CodexProtocolProbe&) const = default;
};

// Waits for the two answers as long as `wait` allows (about six seconds for the preflight); the
// server is killed with its process group and reaped before this returns. Never fails: a failure
// is inside the result.
CodexProtocolProbe probe_protocol(const std::filesystem::path& executable,
                                  dispatch::ProbeWait wait = dispatch::ProbeWait::preflight);

// The same look at the app-server started as `server` says (in its box, as a start runs it). Where
// it does not answer, the error text carries the program's own first words.
CodexProtocolProbe probe_started(platform::ProcessSpec server, dispatch::ProbeWait wait);

// The first lines of what a program wrote to its standard error, on one line, bounded, with every
// credential masked; empty when it wrote nothing but white space.
std::string program_words(std::string_view err);

}  // namespace keldane::codex_dispatch
