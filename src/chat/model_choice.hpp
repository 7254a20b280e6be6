#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/chat.hpp"

namespace keldane::chat {

// A model or effort goes into Codex's requests or onto Claude Code's command line and is kept on
// the conversation, so it is held to the shape of an identifier and to a short length.
inline constexpr std::size_t kMaxModelBytes = 128;
inline constexpr std::size_t kMaxEffortBytes = 32;

// Letters, digits and `-._:/@[]`, starting with a letter or digit (never an option's dash).
bool is_model_id(std::string_view text);
// Lower-case letters, digits, `-` and `_`, starting with a letter.
bool is_effort_id(std::string_view text);

// Refuses a Claude model or effort that is not offered, and a Codex one that breaks the rules above.
// An empty text means the provider's default, as no value does.
Status check_model_choice(model::ChatProvider provider, const std::optional<std::string>& model,
                          const std::optional<std::string>& effort);

}  // namespace keldane::chat
