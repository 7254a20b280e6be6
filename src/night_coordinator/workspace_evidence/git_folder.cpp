#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <deque>

#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"
#include "sources/workspace_identity.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

constexpr std::uint64_t kMaxSettingsBytes = 1024 * 1024;
// Git follows includes ten deep; a user's own chain is far shorter.
constexpr std::size_t kMaxSettingsFiles = 16;

// The content of a settings file as Git reads it: through symbolic links.
std::string settings_print(const std::filesystem::path& path, std::string* text) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? "absent" : "unreadable";
  if (!S_ISREG(info.st_mode)) return "non-file:" + std::to_string(static_cast<std::uint64_t>(info.st_size));
  auto content = platform::read_file_capped(path.string(), kMaxSettingsBytes, platform::FollowSymlinks::Yes);
  if (!content) return "unreadable";
  // An empty file holds no settings, as no file does. Claude Code's sandbox leaves empty placeholders
  // (config.worktree) for the paths it guards, so this keeps every such run's evidence readable.
  if (content->empty()) return "absent";
  if (text) *text = *content;
  return platform::sha256_hex(*content);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string unquoted(std::string_view value) {
  value = platform::trim_white_space(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// The files a configuration text includes, relative paths taken from its folder. Conditions are not
// weighed: every file that might be read is watched. `~` is left out: Git runs here without a home.
std::vector<std::filesystem::path> included(std::string_view text, const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> paths;
  bool in_include = false;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = platform::trim_white_space(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.starts_with("[")) {
      const auto close = line.find(']');
      if (close == std::string_view::npos) continue;
      const auto name = lower(platform::trim_white_space(line.substr(1, close - 1)));
      in_include = name.starts_with("include");
      line = platform::trim_white_space(line.substr(close + 1));
    }
    if (!in_include) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || lower(platform::trim_white_space(line.substr(0, equals))) != "path") {
      continue;
    }
    const auto value = unquoted(line.substr(equals + 1));
    if (value.empty() || value.starts_with("~")) continue;
    const std::filesystem::path named(value);
    paths.push_back(named.is_absolute() ? named : folder / named);
  }
  return paths;
}

std::string shown(const std::filesystem::path& path) { return json::sanitize_utf8(path.native()); }

}  // namespace

Result<std::optional<FoundGitFolder>> find_git_folder(const std::filesystem::path& folder) {
  const auto entry = workspace_identity::find_git_entry(folder);
  if (!entry) return std::optional<FoundGitFolder>();
  // Sandboxes guard a link's target, not the link: what it points at may have been swapped.
  if (entry->kind == workspace_identity::GitEntry::Kind::link) {
    return fail("작업공간의 .git이 심볼릭 링크라 Git을 실행하지 않았습니다.");
  }
  FoundGitFolder found;
  found.root = entry->top;
  found.git_dir = entry->git_dir;
  found.record.entry = entry->kind == workspace_identity::GitEntry::Kind::folder ? "folder" : "file";
  if (!entry->pointer.empty()) found.record.pointer = cut_to_bytes(shown(entry->pointer), 4096);
  found.record.git_dir = shown(entry->git_dir);
  found.record.common_dir = shown(entry->common_dir);

  std::deque<std::filesystem::path> pending = {entry->git_dir / "config", entry->git_dir / "config.worktree"};
  if (entry->common_dir != entry->git_dir) {
    pending.push_back(entry->common_dir / "config");
    pending.push_back(entry->common_dir / "config.worktree");
  }
  while (!pending.empty()) {
    const auto path = pending.front();
    pending.pop_front();
    const auto name = shown(path);
    if (std::ranges::find(found.record.settings, name, &GitSettingsFileSnapshot::path) != found.record.settings.end()) {
      continue;
    }
    if (found.record.settings.size() >= kMaxSettingsFiles) {
      return fail("Git 설정 파일이 너무 많이 이어져 있어 Git을 실행하지 않았습니다.");
    }
    std::string text;
    auto print = settings_print(path, &text);
    if (print == "unreadable") return fail("Git 설정 파일을 읽지 못해 Git을 실행하지 않았습니다: " + cut_to_bytes(name, 300));
    for (auto& more : included(text, path.parent_path())) pending.push_back(std::move(more));
    found.record.settings.push_back({name, std::move(print)});
  }
  return std::optional<FoundGitFolder>(std::move(found));
}

std::optional<std::string> git_folder_change(const GitFolderSnapshot& before, const GitFolderSnapshot& now) {
  if (before.entry != now.entry || before.pointer != now.pointer) return std::string(".git 항목");
  if (before.git_dir != now.git_dir) return std::string("Git 폴더 위치");
  if (before.common_dir != now.common_dir) return std::string("공용 Git 폴더 위치");
  for (const auto& file : now.settings) {
    const auto was = std::ranges::find(before.settings, file.path, &GitSettingsFileSnapshot::path);
    if (was == before.settings.end() || was->fingerprint != file.fingerprint) return cut_to_bytes(file.path, 300);
  }
  for (const auto& file : before.settings) {
    if (std::ranges::find(now.settings, file.path, &GitSettingsFileSnapshot::path) == now.settings.end()) {
      return cut_to_bytes(file.path, 300);
    }
  }
  return std::nullopt;
}

}  // namespace keldane::night_coordinator::workspace_evidence
