#include "claude_dispatch/ledger/transcript_evidence.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include "claude_dispatch/ledger/transcript_lines.hpp"
#include "connectors/connectors.hpp"
#include "connectors/newest_sessions.hpp"
#include "connectors/own_text.hpp"
#include "model/json/json.hpp"
#include "model/json/top_level_scan.hpp"
#include "model/json/utf8.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/time_text.hpp"
#include "platform/unicode.hpp"

namespace keldane::claude_dispatch::ledger {

namespace {

constexpr std::size_t kCwdWindow = 256 * 1024;

bool under_subagents(const std::filesystem::path& path) {
  return std::ranges::any_of(path, [](const std::filesystem::path& part) { return part == "subagents"; });
}

std::optional<std::string> cwd_in_piece(std::string_view bytes) {
  const std::string text = platform::clean_utf8(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("\"cwd\"") == std::string_view::npos) continue;
    auto node = json::parse(line);
    if (!node || !node->is_object()) continue;
    const json::Node* cwd = node->find("cwd");
    if (cwd != nullptr && cwd->is_string() && !cwd->text.empty()) return cwd->text;
  }
  return std::nullopt;
}

// Claude Code's limit on a transcript folder's name before it cuts the name and adds a hash.
constexpr std::size_t kFolderNameLimit = 200;

// The workspace's path as Claude Code names its folder. Claude Code counts UTF-16 units: a
// character beyond U+FFFF is two, and a broken UTF-8 sequence one, as it reads the path.
std::string folder_name(std::string_view workspace) {
  std::string name;
  name.reserve(workspace.size());
  for (std::size_t at = 0; at < workspace.size();) {
    const char c = workspace[at];
    const auto step = json::next_utf8(workspace, at);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name.push_back(c);
    } else {
      name.append(step.valid && step.code_point > 0xFFFF ? 2 : 1, '-');
    }
    at += step.length;
  }
  return name;
}

bool is_hash_text(std::string_view text) {
  return !text.empty() &&
         std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The night marker's opening as a transcript line holds it: JSON escapes its quotes.
std::string stored_marker(std::string_view key) {
  std::string marker;
  for (const char c : connectors::own_text::kNightMarkerOpen) {
    if (c == '"') marker.push_back('\\');
    marker.push_back(c);
  }
  return marker + std::string(key) + "\\\"";
}

// A line's own top-level "timestamp", when it reads as a time.
std::optional<platform::WallTime> line_time(std::string_view line) {
  static constexpr std::array<std::string_view, 1> kKeys{"timestamp"};
  std::array<std::optional<std::string>, 1> values;
  if (!json::scan_top_level_strings(line, kKeys, values) || !values[0]) return std::nullopt;
  return platform::parse_rfc3339_instant(*values[0]);
}

// Whether the transcript holds the marker by its first line of the run. A fork starts with its
// parent's lines, copied with their older times; the night prompt is its first turn since the run
// began, so a file whose first line timed at or after `started` lacks the marker is some other
// session, and the rest of it is never read. Lines without a time are passed over.
bool marker_by_first_new_line(const std::filesystem::path& transcript, std::string_view marker,
                              platform::WallTime started) {
  return scan_transcript_lines(transcript, [marker, started](std::string_view line) {
    if (line.find(marker) != std::string_view::npos) return Scan::found;
    const auto time = line_time(line);
    return time && *time >= started ? Scan::stop : Scan::next;
  });
}

// The walk through every folder under `projects` for the session's transcript, subagents' aside.
std::optional<std::filesystem::path> walk_for_transcript(const std::filesystem::path& projects,
                                                         std::string_view session_id) {
  std::error_code error;
  if (!std::filesystem::is_directory(projects, error)) return std::nullopt;
  const std::string wanted = std::string(session_id) + ".jsonl";
  return connectors::first_regular_file(projects, [&](const std::filesystem::path& file) {
    return file.filename() == wanted && !under_subagents(file);
  });
}

}  // namespace

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

ClaudeSessionIdentity inspect_session(const std::filesystem::path& projects, std::string_view session_id,
                                      const std::vector<ClaudeAgentProbe>& agents) {
  ClaudeSessionIdentity identity;
  if (!is_valid_session_id(session_id)) return identity;
  identity.transcript = walk_for_transcript(projects, session_id);
  if (identity.transcript) {
    identity.transcript_found = true;
    auto cwd = transcript_cwd(*identity.transcript);
    if (cwd) identity.cwd = std::move(*cwd);
  }
  // The tool may list a session more than once (a stopped background run beside a live turn):
  // one entry not at rest is enough.
  for (const auto& agent : agents) {
    if (agent.session_id != session_id) continue;
    if (!identity.cwd && agent.cwd) identity.cwd = agent.cwd;
    identity.busy = identity.busy || agent_busy(agent);
  }
  return identity;
}

ClaudeSessionIdentity inspect_session_listed(const std::filesystem::path& projects, std::string_view session_id,
                                             const std::optional<std::vector<ClaudeAgentProbe>>& agents) {
  auto identity = inspect_session(projects, session_id, agents.value_or(std::vector<ClaudeAgentProbe>{}));
  identity.busy_known = agents.has_value();
  return identity;
}

Result<std::optional<std::string>> transcript_cwd(const std::filesystem::path& transcript) {
  auto head = platform::read_window(transcript.string(), 0, kCwdWindow, platform::FollowSymlinks::Yes);
  if (!head) return fail(head.error().message);
  if (auto cwd = cwd_in_piece(head->bytes)) return cwd;
  if (head->file_size <= kCwdWindow) return std::optional<std::string>();
  auto tail = platform::read_window(transcript.string(), head->file_size - kCwdWindow, kCwdWindow,
                                    platform::FollowSymlinks::Yes);
  if (!tail) return fail(tail.error().message);
  return cwd_in_piece(tail->bytes);
}

bool marker_exists(const std::filesystem::path& transcript, std::string_view marker) {
  return scan_transcript_lines(transcript, [marker](std::string_view line) {
    return line.find(marker) != std::string_view::npos ? Scan::found : Scan::next;
  });
}

std::vector<std::filesystem::path> workspace_transcript_folders(const std::filesystem::path& projects,
                                                                std::string_view workspace) {
  std::vector<std::filesystem::path> folders;
  const std::string name = folder_name(workspace);
  std::error_code error;
  if (name.size() <= kFolderNameLimit) {
    if (std::filesystem::is_directory(projects / name, error)) folders.push_back(projects / name);
    return folders;
  }
  const std::string stem = name.substr(0, kFolderNameLimit) + "-";
  for (std::filesystem::directory_iterator it(projects, error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    std::error_code kind;
    if (entry.starts_with(stem) && is_hash_text(std::string_view(entry).substr(stem.size())) &&
        it->is_directory(kind)) {
      folders.push_back(it->path());
    }
  }
  std::ranges::sort(folders);
  return folders;
}

namespace {

// The named fork's transcript: in the workspace's own folder, where Claude Code writes it; the walk
// only when it is not there.
std::optional<std::filesystem::path> fork_transcript(const std::filesystem::path& projects,
                                                     std::string_view workspace, std::string_view fork_id) {
  if (!is_valid_session_id(fork_id)) return std::nullopt;
  const std::string name = std::string(fork_id) + ".jsonl";
  for (const auto& folder : workspace_transcript_folders(projects, workspace)) {
    // As the walk takes it: a regular file, not a link.
    std::error_code error;
    if (std::filesystem::symlink_status(folder / name, error).type() == std::filesystem::file_type::regular) {
      return folder / name;
    }
  }
  return walk_for_transcript(projects, fork_id);
}

}  // namespace

ProviderEvidence provider_evidence(const ClaudeRunReceipt& receipt, const std::filesystem::path& projects) {
  if (!receipt.fork_session_id) return {};
  const auto transcript = fork_transcript(projects, receipt.workspace, *receipt.fork_session_id);
  if (!transcript) return {};
  return {marker_exists(*transcript, receipt.idempotency_key), transcript};
}

std::optional<std::filesystem::path> unnamed_fork_transcript(const ClaudeRunReceipt& receipt,
                                                             const std::filesystem::path& projects) {
  if (receipt.fork_session_id || !receipt.started_at) return std::nullopt;
  const auto started = platform::parse_rfc3339_instant(*receipt.started_at);
  if (!started) return std::nullopt;
  // File times are whole seconds here: a file of the run's first second is still looked at.
  const auto since = std::chrono::floor<std::chrono::seconds>(*started).time_since_epoch().count();
  std::vector<std::pair<std::int64_t, std::filesystem::path>> written_since;
  for (const auto& folder : workspace_transcript_folders(projects, receipt.workspace)) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const auto& path = it->path();
      std::error_code kind;
      if (path.extension() != ".jsonl" || !it->is_regular_file(kind)) continue;
      const std::string id = path.stem().string();
      if (!is_valid_session_id(id) || id == receipt.source_session_id) continue;
      const auto written = connectors::written_unix_seconds(path);
      if (written && *written >= since) written_since.emplace_back(*written, path);
    }
  }
  // Oldest written first: the fork stopped being written when its run ended, before the user's
  // later work in the folder, so the scan stops soon.
  std::ranges::sort(written_since);
  const std::string marker = stored_marker(receipt.idempotency_key);
  for (const auto& [written, path] : written_since) {
    if (marker_by_first_new_line(path, marker, *started)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> night_goal_title(std::string_view prompt) {
  bool after_heading = false;
  while (true) {
    const auto newline = prompt.find('\n');
    std::string_view line = prompt.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = platform::trim_white_space(line);
    if (after_heading && !line.empty()) return platform::cut_code_points(line, 240);
    if (!after_heading && line.size() == 14) {
      std::string lowered(line);
      std::ranges::transform(lowered, lowered.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      after_heading = lowered == "overnight goal";
    }
    if (newline == std::string_view::npos) return std::nullopt;
    prompt.remove_prefix(newline + 1);
  }
}

std::filesystem::path projects_dir() {
  return platform::home_dir().value_or(std::filesystem::path()) / ".claude/projects";
}

}  // namespace keldane::claude_dispatch::ledger
