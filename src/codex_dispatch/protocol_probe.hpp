#pragma once

// A short look at the Codex app-server before night runs are offered: does it start, answer
// initialize and list its models. Run once for a batch of drafts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "route_facts/probe_wait.hpp"

namespace keldane::codex_dispatch {

struct CodexProtocolProbe {
  std::optional<std::string> user_agent;
  std::optional<std::string> error_text;
  std::uint64_t model_count = 0;
  bool program_found = false;  // the executable is a regular file; without it nothing was started
  bool ok = false;
  // The server still ran when the wait ended without both answers: a busy machine may answer late,
  // so whether it works is not known. Never set together with `ok`.
  bool not_known = false;

  bool operator==(const CodexProtocolProbe&) const = default;
};

// Waits for the two answers as long as `wait` allows (about six seconds for the preflight); the
// server is killed with its process group and reaped before this returns. Never fails: a failure
// is inside the result. A server that ends, or answers with an error, is a refusal; one that is
// still silent when the wait ends is `not_known`.
CodexProtocolProbe probe_protocol(const std::filesystem::path& executable,
                                  dispatch::ProbeWait wait = dispatch::ProbeWait::preflight);

// The same look at the app-server started as `server` says (in its box, as a start runs it). Where
// it does not answer, the error text carries the program's own first words.
CodexProtocolProbe probe_started(platform::ProcessSpec server, dispatch::ProbeWait wait);

// Why a probe is `not_known`, and what a start says when it still is: nothing was started, and a
// later start may try again.
inline constexpr std::string_view kAppServerLate =
    "Codex app-server가 기다린 시간 안에 응답하지 않아 호환성을 아직 알 수 없습니다. 시작할 때 다시 확인합니다.";
inline constexpr std::string_view kStartNotKnown =
    "Codex app-server가 실행 직전 확인에 제시간에 응답하지 않아 아무것도 시작하지 않았습니다. 다시 시도할 수 있습니다.";

// Whether a failed start only found the app-server's answer not known (kStartNotKnown).
inline bool start_not_known(std::string_view error) { return error == kStartNotKnown; }

// The first lines of what a program wrote to its standard error, on one line, bounded, with every
// credential masked; empty when it wrote nothing but white space.
std::string program_words(std::string_view err);

}  // namespace keldane::codex_dispatch
