#pragma once

// The Claude night worker's one request line in and one reply line out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/json/fields.hpp"

namespace keldane::claude_dispatch::worker {

inline constexpr std::size_t kMaxRequestBytes = 2'097'152;
inline constexpr std::size_t kMaxPromptBytes = 131'072;
inline constexpr std::uint64_t kMinRuntimeSeconds = 3600;
inline constexpr std::uint64_t kMaxRuntimeSeconds = 57600;
inline constexpr std::uint32_t kMaxTurns = 100;

struct ClaudeWorkerRequest {
  std::string source_session_id;
  std::string workspace;  // canonical: the worker refuses any other spelling of the folder
  std::string prompt;     // the marker block, then the night contract
  std::string idempotency_key;
  std::uint64_t max_runtime_seconds = 0;
  std::uint32_t max_turns = 0;

  bool operator==(const ClaudeWorkerRequest&) const = default;
};

// The worker's refusal when the agent list could not be read at the start: nothing was claimed or
// started, and the same contract may be tried again once the list answers.
inline constexpr std::string_view kSessionStateNotKnown =
    "Claude 출처 session의 상태를 지금 확인하지 못해 fork하지 않았습니다. 다음 확인에서 다시 시도합니다.";

struct ClaudeWorkerReply {
  std::string kind;  // "started", "error", or "not_known" (kSessionStateNotKnown: try again later)
  std::string source_session_id;
  std::uint32_t worker_pid = 0;
  std::optional<std::uint32_t> claude_pid;
  std::optional<std::string> error;

  bool operator==(const ClaudeWorkerReply&) const = default;
};

// The request as the worker takes it: one JSON object, then the bounds on key, prompt and caps.
Result<ClaudeWorkerRequest> read_request(std::string_view bytes);

// One compact line, ended by a line feed.
std::string reply_line(const ClaudeWorkerReply& reply);
ClaudeWorkerReply started_reply(std::string source_session_id, std::uint32_t claude_pid);
ClaudeWorkerReply error_reply(std::string message);
ClaudeWorkerReply not_known_reply(std::string message);

// The reply as the launching side reads it: `claude_pid` and `error` may be missing.
Result<ClaudeWorkerReply> read_reply(std::string_view line);

}  // namespace keldane::claude_dispatch::worker

namespace keldane {

template <>
struct json::Fields<claude_dispatch::worker::ClaudeWorkerRequest> {
  using R = claude_dispatch::worker::ClaudeWorkerRequest;
  static constexpr std::string_view name = "ClaudeWorkerRequest";
  static constexpr auto list =
      json::fields(json::field("source_session_id", &R::source_session_id), json::field("workspace", &R::workspace),
                   json::field("prompt", &R::prompt), json::field("idempotency_key", &R::idempotency_key),
                   json::field("max_runtime_seconds", &R::max_runtime_seconds),
                   json::field("max_turns", &R::max_turns));
};

template <>
struct json::Fields<claude_dispatch::worker::ClaudeWorkerReply> {
  using R = claude_dispatch::worker::ClaudeWorkerReply;
  static constexpr std::string_view name = "ClaudeWorkerReply";
  static constexpr auto list =
      json::fields(json::field("kind", &R::kind), json::field("source_session_id", &R::source_session_id),
                   json::field("worker_pid", &R::worker_pid), json::field("claude_pid", &R::claude_pid),
                   json::field("error", &R::error));
};

}  // namespace keldane
