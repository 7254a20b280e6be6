#include "night_coordinator/workspace_evidence/evidence.hpp"

#include <chrono>

#include "model/json/utf8.hpp"
#include "platform/process.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

constexpr auto kGitLimit = std::chrono::seconds(6);
constexpr std::size_t kMaxGitOutput = 4 * 1024 * 1024;

}  // namespace

GitRunner& git_runner() { return Replaceable<GitRunner>::current(); }

Result<std::string> git_bytes(const std::filesystem::path& dir, std::initializer_list<std::string_view> args) {
  return git_runner().run(dir, std::span<const std::string_view>(args.begin(), args.size()));
}

Result<std::string> GitRunner::run(const std::filesystem::path& dir, std::span<const std::string_view> args) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/git";
  // Settings that would run a program or reach out are pinned off, whatever the repository says.
  spec.args = {"--no-optional-locks",
               "-c", "core.fsmonitor=false",
               "-c", "core.hooksPath=/dev/null",
               "-c", "core.untrackedCache=false",
               "-c", "status.submoduleSummary=false",
               "-c", "submodule.recurse=false",
               "-c", "diff.ignoreSubmodules=all",
               "-c", "protocol.allow=never",
               "-C", dir.string()};
  for (const auto arg : args) spec.args.emplace_back(arg);
  spec.env_mode = platform::EnvMode::Clear;
  spec.env_set = {{"PATH", "/usr/bin:/bin"},     {"LC_ALL", "C"},
                  {"GIT_PAGER", "cat"},          {"GIT_NO_LAZY_FETCH", "1"},
                  {"GIT_CONFIG_NOSYSTEM", "1"},  {"GIT_OPTIONAL_LOCKS", "0"},
                  {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_ATTR_NOSYSTEM", "1"},
                  {"GIT_TERMINAL_PROMPT", "0"}};
  spec.stdin_mode = platform::InputMode::Null;
  spec.stdout_mode = platform::OutputMode::Capture;
  spec.stderr_mode = platform::OutputMode::Capture;
  spec.stdout_cap = kMaxGitOutput;
  spec.stderr_cap = kMaxGitOutput;

  auto run = platform::run(spec, kGitLimit);
  if (!run) return fail("읽기 전용 Git 관측을 시작하지 못했습니다.");
  if (run->timed_out) return fail("Git 관측이 6초를 넘어 중단되었습니다.");
  if (!run->status.success()) return fail("Git 저장소 상태를 읽지 못했습니다.");
  if (run->out_truncated || run->err_truncated) return fail("Git 관측 출력이 4MB 경계를 넘었습니다.");
  return std::move(run->out);
}

Result<std::string> git_text(const std::filesystem::path& dir, std::initializer_list<std::string_view> args) {
  auto bytes = KELDANE_TRY(git_bytes(dir, args));
  if (!json::is_valid_utf8(bytes)) return fail("Git 관측 결과를 읽지 못했습니다.");
  return bytes;
}

}  // namespace keldane::night_coordinator::workspace_evidence
