#include "route_facts/boxed_git.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "model/json/utf8.hpp"
#include "platform/box.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "route_facts/workspace_git.hpp"
#include "sources/workspace_identity.hpp"

namespace keldane::route_facts {
namespace {

namespace fs = std::filesystem;

constexpr auto kGitLimit = std::chrono::seconds(6);
constexpr std::size_t kMaxGitOutput = 4 * 1024 * 1024;
constexpr std::size_t kMaxReasonBytes = 300;

bool inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] = std::ranges::mismatch(folder, path);
  return folder_end == folder.end();
}

// Git's last "fatal:" or "error:" line, which says why a filter or the box stopped it.
std::string last_words(std::string_view err) {
  std::string_view found;
  while (!err.empty()) {
    const auto end = std::min(err.find('\n'), err.size());
    const auto line = platform::trim_white_space(err.substr(0, end));
    err.remove_prefix(std::min(end + 1, err.size()));
    if (line.starts_with("fatal:") || line.starts_with("error:") || line.starts_with("bwrap:")) found = line;
  }
  return platform::cut_to_bytes(json::sanitize_utf8(found), kMaxReasonBytes);
}

std::string with_reason(std::string text, std::string_view err) {
  const auto words = last_words(err);
  return words.empty() ? text : text + " (" + words + ")";
}

}  // namespace

std::vector<fs::path> git_reads(const fs::path& top) {
  std::vector<fs::path> reads;
  const auto add = [&](const fs::path& path) {
    if (path.empty()) return;
    for (const auto& held : reads) {
      if (inside(path, held)) return;
    }
    std::erase_if(reads, [&](const fs::path& held) { return inside(held, path); });
    reads.push_back(path);
  };
  std::error_code error;
  add(fs::canonical(top, error));
  if (error) add(top);
  if (const auto entry = workspace_identity::find_git_entry(top)) {
    add(entry->top);
    add(entry->git_dir);
    add(entry->common_dir);
  }
  const auto layout = workspace_git(top);
  for (const auto& path : layout.read_only) {
    if (fs::is_directory(path, error)) add(path);
  }
  for (const auto& path : layout.outside_reads) add(path);
  return reads;
}

Result<std::string> boxed_git(std::span<const fs::path> reads, const fs::path& dir,
                              std::span<const std::string_view> args) {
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

  platform::Box box;
  for (const auto& path : reads) box.binds.push_back({path, platform::BindMode::ReadOnly});
  auto in_box = platform::boxed(spec, box);
  if (!in_box) return fail("Git 격리 환경을 만들지 못해 Git을 실행하지 않았습니다: " + in_box.error());

  auto run = platform::run(*in_box, kGitLimit);
  if (!run) return fail("읽기 전용 Git 관측을 시작하지 못했습니다.");
  if (run->timed_out) return fail("Git 관측이 6초를 넘어 중단되었습니다.");
  if (!run->status.success()) return fail(with_reason("Git 저장소 상태를 읽지 못했습니다.", run->err));
  if (run->out_truncated || run->err_truncated) return fail("Git 관측 출력이 4MB 경계를 넘었습니다.");
  return std::move(run->out);
}

}  // namespace keldane::route_facts
