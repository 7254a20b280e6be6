#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "model/json/fields.hpp"
#include "model/provider.hpp"

namespace keldane::model {

// How a session was started.
enum class NativeKind { interactive, background, subagent, unknown };

enum class SessionStatus { running, waiting, needs_input, blocked, completed, failed, idle, unknown };

// How the status was learned; `stale` is an inferred status of a session with no update time.
enum class StatusConfidence { observed, reported, inferred, stale };

enum class Capability { discover, read_metadata, observe_live, resume, fork };

enum class SessionSignal {
  unread,
  pending_plan,
  blocking_action,
  recent_activity,
  write_lock_recent,
  agent_running,
  agent_idle,
  agent_waiting,
  agent_blocked,
  agent_failed,
  agent_completed,
  agent_unknown,
  night_work,  // a night run of the app's is at work in the session
};

enum class ProviderState { ready, degraded, missing };

// One outside tool's session as the inbox shows it.
struct Session {
  std::string id;  // provider tag, ':', native id
  Provider provider = Provider::codex;
  std::string native_id;
  NativeKind native_kind = NativeKind::unknown;
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::string> repository;
  std::optional<std::string> branch;
  std::optional<std::string> worktree;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  SessionStatus status = SessionStatus::unknown;
  StatusConfidence status_confidence = StatusConfidence::inferred;
  std::optional<std::string> model;
  std::optional<std::int64_t> tokens_used;
  bool archived = false;
  std::optional<std::string> parent_native_id;
  std::uint64_t child_count = 0;
  std::vector<Capability> capabilities;
  std::string source_version;
  std::vector<SessionSignal> signals;

  bool operator==(const Session&) const = default;
};

// A fork or a spawned thread continues its parent (a night run's fork continues the user's
// session): it is the project's work, but never the session that stands for the project.
inline bool continues_another(const Session& session) { return session.parent_native_id.has_value(); }

// The result of reading one source.
struct ProviderSummary {
  Provider provider = Provider::codex;
  ProviderState state = ProviderState::missing;
  bool installed = false;
  std::uint64_t session_count = 0;
  std::string source_label;
  std::optional<std::string> message;

  bool operator==(const ProviderSummary&) const = default;
};

// All sessions of all sources at one moment.
struct Snapshot {
  std::string generated_at;
  std::vector<Session> sessions;
  std::vector<ProviderSummary> providers;
  std::vector<std::string> warnings;
  std::string privacy_note;

  bool operator==(const Snapshot&) const = default;
};

// One source reader's answer; it never leaves memory.
struct ConnectorOutput {
  std::string source_label;
  std::vector<Session> sessions;
  std::optional<std::string> message;
  bool installed = false;
  Provider provider = Provider::codex;
  // Native id to the transcript file of each session, where the reader found them on its own
  // walk: the excerpts need not walk the tool's folder a second time.
  std::map<std::string, std::filesystem::path, std::less<>> transcripts;

  bool operator==(const ConnectorOutput&) const = default;
};

// Not installed is missing; installed with a message is degraded; else ready.
ProviderState provider_state(const ConnectorOutput& output);

// The summary of one reader's answer; counts its sessions before any merge.
ProviderSummary summarize(const ConnectorOutput& output);

}  // namespace keldane::model

// ---- JSON forms (written only; nothing reads these records back).
namespace keldane {

template <>
struct json::Tags<model::NativeKind> {
  static constexpr std::array names = {"interactive", "background", "subagent", "unknown"};
};

template <>
struct json::Tags<model::SessionStatus> {
  static constexpr std::array names = {"running", "waiting", "needs_input", "blocked",
                                       "completed", "failed", "idle", "unknown"};
};

template <>
struct json::Tags<model::StatusConfidence> {
  static constexpr std::array names = {"observed", "reported", "inferred", "stale"};
};

template <>
struct json::Tags<model::Capability> {
  static constexpr std::array names = {"discover", "read_metadata", "observe_live", "resume", "fork"};
};

template <>
struct json::Tags<model::SessionSignal> {
  static constexpr std::array names = {"unread",        "pending_plan",    "blocking_action", "recent_activity",
                                       "write_lock_recent", "agent_running", "agent_idle",      "agent_waiting",
                                       "agent_blocked", "agent_failed",    "agent_completed", "agent_unknown",
                                       "night_work"};
};

template <>
struct json::Tags<model::ProviderState> {
  static constexpr std::array names = {"ready", "degraded", "missing"};
};

template <>
struct json::Fields<model::Session> {
  using S = model::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto list = json::fields(
      json::field("id", &S::id), json::field("provider", &S::provider), json::field("native_id", &S::native_id),
      json::field("native_kind", &S::native_kind), json::field("title", &S::title), json::field("cwd", &S::cwd),
      json::field("repository", &S::repository), json::field("branch", &S::branch),
      json::field("worktree", &S::worktree), json::field("created_at", &S::created_at),
      json::field("updated_at", &S::updated_at), json::field("status", &S::status),
      json::field("status_confidence", &S::status_confidence), json::field("model", &S::model),
      json::field("tokens_used", &S::tokens_used), json::field("archived", &S::archived),
      json::field("parent_native_id", &S::parent_native_id), json::field("child_count", &S::child_count),
      json::field("capabilities", &S::capabilities), json::field("source_version", &S::source_version),
      json::field("signals", &S::signals));
};

template <>
struct json::Fields<model::ProviderSummary> {
  using S = model::ProviderSummary;
  static constexpr std::string_view name = "ProviderSummary";
  static constexpr auto list = json::fields(
      json::field("provider", &S::provider), json::field("state", &S::state), json::field("installed", &S::installed),
      json::field("session_count", &S::session_count), json::field("source_label", &S::source_label),
      json::field("message", &S::message));
};

template <>
struct json::Fields<model::Snapshot> {
  using S = model::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto list = json::fields(
      json::field("generated_at", &S::generated_at), json::field("sessions", &S::sessions),
      json::field("providers", &S::providers), json::field("warnings", &S::warnings),
      json::field("privacy_note", &S::privacy_note));
};

}  // namespace keldane
