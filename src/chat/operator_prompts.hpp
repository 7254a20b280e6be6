#pragma once

#include <optional>
#include <string>
#include <string_view>

// The persona's instructions and the framing of the user's message, shared by both back-ends.
namespace keldane::chat {

inline constexpr std::string_view kCodexRouteLabel = "ChatGPT Codex app-server";
inline constexpr std::string_view kClaudeRouteLabel = "Claude Code CLI";

extern const std::string_view kOperatorInstructionsEn;
extern const std::string_view kOperatorInstructionsKo;

// "en" takes the English text, any other language the Korean one.
std::string_view operator_instructions(std::string_view language);

// A first line (the time budget, if any), an empty line, and the labelled, trimmed message.
std::string single_turn_prompt(std::string_view content, std::optional<double> sleep_hours, std::string_view language);

// Whether the message asks about the night, sleep or subscription capacity.
bool asks_for_overnight(std::string_view text);

}  // namespace keldane::chat
