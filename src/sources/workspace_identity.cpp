#include "sources/workspace_identity.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace keldane::workspace_identity {

namespace {

constexpr auto kGitLimit = std::chrono::seconds(3);
constexpr std::size_t kMaxGitOutput = 16 * 1024;

// The canonical folder a path names; absent when it cannot be resolved or is not a folder.
std::optional<std::filesystem::path> resolved_folder(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  if (!std::filesystem::is_directory(resolved, error) || error) return std::nullopt;
  return resolved;
}

std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& folder) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/git";
  spec.args = {"--no-optional-locks", "-c", "core.fsmonitor=false", "-C", folder.string(), "rev-parse",
               "--show-toplevel"};
  spec.env_mode = platform::EnvMode::Clear;
  spec.env_set = {{"PATH", "/usr/bin:/bin"},
                  {"LC_ALL", "C"},
                  {"GIT_CONFIG_NOSYSTEM", "1"},
                  {"GIT_OPTIONAL_LOCKS", "0"},
                  {"GIT_NO_LAZY_FETCH", "1"}};
  spec.stdin_mode = platform::InputMode::Null;
  spec.stdout_mode = platform::OutputMode::Capture;
  spec.stdout_cap = kMaxGitOutput;
  spec.stderr_mode = platform::OutputMode::Null;
  auto ran = platform::run(spec, kGitLimit);
  if (!ran || !ran->success() || ran->out_truncated) return std::nullopt;
  if (ran->out.size() > kMaxGitOutput || !platform::is_valid_utf8(ran->out)) return std::nullopt;
  auto trimmed = platform::trim_white_space(ran->out);
  if (trimmed.empty()) return std::nullopt;
  return resolved_folder(std::filesystem::path(std::string(trimmed)));
}

}  // namespace

std::optional<std::string> key(std::string_view path) {
  auto trimmed = platform::trim_white_space(path);
  if (trimmed.empty()) return std::nullopt;
  auto folder = resolved_folder(std::filesystem::path(std::string(trimmed)));
  if (!folder) return std::nullopt;
  auto top = git_toplevel(*folder).value_or(*folder);
  return "worktree:" + platform::clean_utf8(top.string());
}

}  // namespace keldane::workspace_identity
