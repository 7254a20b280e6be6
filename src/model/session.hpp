#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

  bool operator==(const ConnectorOutput&) const = default;
};

// Not installed is missing; installed with a message is degraded; else ready.
ProviderState provider_state(const ConnectorOutput& output);

// The summary of one reader's answer; counts its sessions before any merge.
ProviderSummary summarize(const ConnectorOutput& output);

}  // namespace keldane::model
