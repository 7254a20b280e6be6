#pragma once

// A short look at the Codex app-server before night runs are offered: does it start, answer
// initialize and list its models. Run once for a batch of drafts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace keldane::codex_dispatch {

struct CodexProtocolProbe {
  std::optional<std::string> user_agent;
  std::optional<std::string> error_text;
  std::uint64_t model_count = 0;
  bool ok = false;

  bool operator==(const CodexProtocolProbe&) const = default;
};

// About six seconds at most; the server is killed with its process group and reaped before this
// returns. Never fails: a failure is inside the result.
CodexProtocolProbe probe_protocol(const std::filesystem::path& executable);

}  // namespace keldane::codex_dispatch
