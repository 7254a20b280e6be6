#pragma once

// What the Codex night worker is handed on standard input and what it answers in its one line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/json/fields.hpp"

namespace keldane::codex_dispatch::worker {

inline constexpr std::size_t kMaxRequestBytes = 2'097'152;
inline constexpr std::uint64_t kMinRuntimeSeconds = 3600;
inline constexpr std::uint64_t kMaxRuntimeSeconds = 57600;

struct CodexWorkerRequest {
  std::string thread_id;
  std::string workspace;  // canonical already: the worker refuses any other spelling
  std::string prompt;
  std::string idempotency_key;
  std::uint64_t max_runtime_seconds = 0;

  bool operator==(const CodexWorkerRequest&) const = default;
};

struct CodexWorkerReply {
  std::string kind;  // "started" or "error"
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::uint32_t worker_pid = 0;
  std::optional<std::string> error;

  bool operator==(const CodexWorkerReply&) const = default;
};

// A request the worker may act on: the thread's rollout is known and holds no run of this key.
struct CheckedRequest {
  CodexWorkerRequest request;
  std::filesystem::path workspace;  // canonical
  std::filesystem::path rollout_path;
};

// One JSON value of the request's shape, white space around it allowed.
Result<CodexWorkerRequest> read_request(std::string_view text);

// The worker's own checks before anything is started, in order; the first failure is the answer.
Result<CheckedRequest> check_request(CodexWorkerRequest request);

}  // namespace keldane::codex_dispatch::worker

namespace keldane {

template <>
struct json::Fields<codex_dispatch::worker::CodexWorkerRequest> {
  using R = codex_dispatch::worker::CodexWorkerRequest;
  static constexpr std::string_view name = "CodexWorkerRequest";
  static constexpr auto list = json::fields(
      json::field("thread_id", &R::thread_id), json::field("workspace", &R::workspace),
      json::field("prompt", &R::prompt), json::field("idempotency_key", &R::idempotency_key),
      json::field("max_runtime_seconds", &R::max_runtime_seconds));
};

template <>
struct json::Fields<codex_dispatch::worker::CodexWorkerReply> {
  using R = codex_dispatch::worker::CodexWorkerReply;
  static constexpr std::string_view name = "CodexWorkerReply";
  static constexpr auto list =
      json::fields(json::field("kind", &R::kind), json::field("thread_id", &R::thread_id),
                   json::field("turn_id", &R::turn_id), json::field("worker_pid", &R::worker_pid),
                   json::field("error", &R::error));
};

}  // namespace keldane
