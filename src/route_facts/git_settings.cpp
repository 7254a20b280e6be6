#include "route_facts/git_settings.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "route_facts/boxed_git.hpp"
#include "sources/workspace_identity.hpp"

namespace keldane::route_facts {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// The path as Git opens it, with the folders resolved and the last name kept: a settings file that
// is a link is watched as the link.
fs::path settings_path(const fs::path& path) {
  std::error_code error;
  auto folder = fs::weakly_canonical(path.parent_path(), error);
  if (error) folder = path.parent_path().lexically_normal();
  return folder / path.filename();
}

bool is_include_key(std::string_view key) {
  return key == "include.path"sv || (key.starts_with("includeif.") && key.ends_with(".path"));
}

}  // namespace

Result<std::vector<fs::path>> git_settings_files(const fs::path& top) {
  const auto entry = workspace_identity::find_git_entry(top);
  if (!entry) return fail("Git 작업 트리가 아니어서 Git 설정 파일을 찾지 않았습니다.");
  const fs::path reads[] = {entry->top, entry->git_dir, entry->common_dir};
  const std::string git_dir = "--git-dir=" + entry->git_dir.string();
  const std::string_view args[] = {git_dir, "config", "--list", "--show-origin", "--includes", "-z"};
  const auto listed = KELDANE_TRY(boxed_git(reads, entry->top, args));

  std::vector<fs::path> files;
  const auto add = [&](const fs::path& path) {
    auto named = settings_path(path.is_absolute() ? path : entry->top / path);
    if (std::ranges::find(files, named) == files.end()) files.push_back(std::move(named));
  };
  // Git reads the repository's config even when it holds nothing yet, and the worktree's own once
  // a setting turns it on.
  add(entry->common_dir / "config");
  add(entry->git_dir / "config.worktree");
  // Records come in pairs: where a setting was read, then its name and value.
  std::string_view rest = listed;
  while (!rest.empty()) {
    const auto origin_end = rest.find('\0');
    if (origin_end == std::string_view::npos) break;
    const auto origin = rest.substr(0, origin_end);
    rest.remove_prefix(origin_end + 1);
    const auto setting_end = std::min(rest.find('\0'), rest.size());
    const auto setting = rest.substr(0, setting_end);
    rest.remove_prefix(std::min(setting_end + 1, rest.size()));
    if (!origin.starts_with("file:")) continue;  // the pinned command-line settings
    const fs::path from(origin.substr(5));
    add(from);
    const auto newline = setting.find('\n');
    if (newline == std::string_view::npos || !is_include_key(setting.substr(0, newline))) continue;
    const auto target = setting.substr(newline + 1);
    // Git cannot expand a home here, and the install prefix is not the run's to write.
    if (target.empty() || target.starts_with("~") || target.starts_with("%(prefix)")) continue;
    const fs::path named(target);
    add(named.is_absolute() ? named : (from.is_absolute() ? from : entry->top / from).parent_path() / named);
  }
  return files;
}

}  // namespace keldane::route_facts
