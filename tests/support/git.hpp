#pragma once

// Header-only: Git as a test runs it on its own fixtures.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace keldane::test_support {

// Git in `folder` with an environment of its own: the folder as HOME and no system settings, so
// nothing of the machine's configuration reaches it, and "t" as the author of its commits.
inline Result<platform::RunResult> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/git";
  spec.args = {"-C", folder.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env_mode = platform::EnvMode::Clear;
  spec.env_set = {{"PATH", "/usr/bin:/bin"},         {"GIT_CONFIG_NOSYSTEM", "1"},
                  {"HOME", folder.string()},         {"GIT_AUTHOR_NAME", "t"},
                  {"GIT_AUTHOR_EMAIL", "t@example"}, {"GIT_COMMITTER_NAME", "t"},
                  {"GIT_COMMITTER_EMAIL", "t@example"}};
  spec.stderr_mode = platform::OutputMode::Capture;
  return platform::run(spec, std::chrono::seconds(20));
}

// Why a run_git call failed, for a test's message: "git <command>: " and what Git said.
inline std::string git_failure(const std::vector<std::string>& args, const Result<platform::RunResult>& ran) {
  return "git " + (args.empty() ? std::string() : args.front()) + ": " + (ran ? ran->err : ran.error());
}

}  // namespace keldane::test_support
