#pragma once

// Header-only: one tool call of the real Claude Code under the night run's flags and settings, and
// what the tool answered it, against the loopback model.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "claude_dispatch/fork_command.hpp"
#include "platform/process.hpp"
#include "support/peers.hpp"

namespace keldane::test_support {

// A print turn of its own in `work` with the night's flags and settings but no fork, in a home of
// its own, whose input asks the model for one call of `tool`: that call is the only thing tried.
inline Result<platform::RunResult> call_with_night_settings(const std::filesystem::path& home,
                                                            const std::filesystem::path& work,
                                                            const LoopbackModel& model, std::string_view tool,
                                                            const nlohmann::json& arguments) {
  auto flags = claude_dispatch::worker::claude_arguments("unused", work, 3);
  std::erase_if(flags, [](const std::string& arg) { return arg.starts_with("--resume=") || arg == "--fork-session"; });
  platform::ProcessSpec spec;
  spec.program = peer_claude().string();
  spec.args = flags;
  spec.working_dir = work.string();
  spec.env_mode = platform::EnvMode::Clear;
  spec.env_set = claude_env(home, model);
  spec.env_set.push_back({"PATH", "/usr/bin:/bin"});
  spec.stdin_mode = platform::InputMode::Bytes;
  spec.stdin_bytes = "KELDANE_TOOL_CALL " + std::string(tool) + " " + arguments.dump() + "\n";
  return platform::run(spec, std::chrono::seconds(120));
}

// What the tool answered: every tool result the model was sent.
inline std::string tool_results(const LoopbackModel& model) {
  std::string results;
  for (const auto& request : model.requests()) {
    if (!request.contains("body") || !request["body"].is_object()) continue;
    for (const auto& message : request["body"].value("messages", nlohmann::json::array())) {
      if (!message.contains("content") || !message["content"].is_array()) continue;
      for (const auto& part : message["content"]) {
        if (part.value("type", "") == "tool_result") results += part.dump();
      }
    }
  }
  return results;
}

}  // namespace keldane::test_support
