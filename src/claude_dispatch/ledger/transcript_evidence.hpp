#pragma once

// What Claude Code's own transcripts say about a session: where it is, where it works, whether it
// is busy, and whether a contract already reached it. Only read; every question that cannot be
// answered is answered no.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "claude_dispatch/ledger/receipt.hpp"
#include "claude_dispatch/probe/probe_commands.hpp"

namespace keldane::claude_dispatch::ledger {

// 1 to 128 bytes of ASCII letters, digits, "_" and "-"; nothing else ever becomes a file name.
bool is_valid_session_id(std::string_view id);

struct ClaudeSessionIdentity {
  std::optional<std::string> cwd;  // from the transcript, else from the live agent list
  std::optional<std::filesystem::path> transcript;
  bool transcript_found = false;  // also when the file then fails to be read
  bool busy = false;              // some entry of it in the agent list is not at rest (`agent_busy`)
  bool busy_known = true;         // false when the agent list could not be read
};

// `agents` is the session's part of the agent list.
ClaudeSessionIdentity inspect_session(const std::filesystem::path& projects, std::string_view session_id,
                                      const std::vector<ClaudeAgentProbe>& agents);
// The same with a list that may not have been read: its busy state is then not known.
ClaudeSessionIdentity inspect_session_listed(const std::filesystem::path& projects, std::string_view session_id,
                                             const std::optional<std::vector<ClaudeAgentProbe>>& agents);

// The first non-empty top-level "cwd" within the first or the last 256 KiB of the transcript.
Result<std::optional<std::string>> transcript_cwd(const std::filesystem::path& transcript);

// Some line of at most 2 MiB holds the marker's bytes. REQUIRES: marker is not empty.
bool marker_exists(const std::filesystem::path& transcript, std::string_view marker);

// Whether the fork named by the receipt received this very contract: its key in the fork's
// transcript; and that transcript, when one was found. The transcript is looked for in the
// workspace's folders (workspace_transcript_folders), and through all of `projects` only when it
// is not there.
struct ProviderEvidence {
  bool marker_found = false;
  std::optional<std::filesystem::path> transcript;
};
ProviderEvidence provider_evidence(const ClaudeRunReceipt& receipt, const std::filesystem::path& projects);

// The folders under `projects` that Claude Code keeps the transcripts of sessions run in
// `workspace` in. Claude Code names the folder after the path, each UTF-16 unit that is not an
// ASCII letter or digit written '-'; a name past 200 characters is cut there and given a hash of
// the path, so every folder of that stem is one. Only folders that exist.
std::vector<std::filesystem::path> workspace_transcript_folders(const std::filesystem::path& projects,
                                                                std::string_view workspace);

// The transcript of the fork of a run cut short before Claude Code printed its result, the only
// place that names the fork. Claude Code writes the fork's transcript, night marker and all, as
// soon as the turn begins: of the workspace's transcripts last written since the run started, the
// earliest written that holds the run's night marker, as JSON stores it, by its first line timed
// at or after the start (the parent's lines the fork copied keep their older times). The source
// session is never its own fork. Nothing for a receipt that names its fork or never started Claude
// Code. Costs a listing of the workspace's folder and, of each transcript written since the run
// started, up to the fork, the lines up to its first one of the run.
std::optional<std::filesystem::path> unnamed_fork_transcript(const ClaudeRunReceipt& receipt,
                                                             const std::filesystem::path& projects);

// The line after the "Overnight goal" heading of a contract prompt, at most 240 characters.
std::optional<std::string> night_goal_title(std::string_view prompt);

// ~/.claude/projects, or the relative path without a home folder.
std::filesystem::path projects_dir();

}  // namespace keldane::claude_dispatch::ledger
