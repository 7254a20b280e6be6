#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/sanitizer_env.hpp"

namespace keldane::testing {

// Runs keldane-invoke with HOME (and the data folder) pointed at a fixture home, as the
// black-box tests and benchmarks do.
inline platform::RunResult invoke_command(const std::filesystem::path& home, const std::string& name,
                                          const std::string& args,
                                          std::vector<std::pair<std::string, std::string>> extra_env = {}) {
  platform::ProcessSpec spec;
  spec.program = KELDANE_INVOKE_PATH;
  spec.args = {name, args};
  spec.env_mode = platform::EnvMode::Clear;
  spec.env_set = {{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  for (auto& entry : extra_env) spec.env_set.push_back(std::move(entry));
  keep_sanitizer_settings(spec);
  spec.stderr_mode = platform::OutputMode::Capture;
  auto result = platform::run(spec, std::chrono::seconds(120));
  return result.value_or(platform::RunResult{});
}

}  // namespace keldane::testing
