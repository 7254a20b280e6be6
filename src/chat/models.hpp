#pragma once

#include <optional>
#include <vector>

#include "base/result.hpp"
#include "chat/context.hpp"
#include "model/chat.hpp"
#include "model/json/value.hpp"

// What the chat view offers before a message is sent: the providers and each one's models.
namespace keldane::chat {

// The fixed Claude list: sonnet (the default), then opus.
std::vector<model::ChatModelOption> claude_model_options();

// Claude's fixed list, or the Codex app-server's `model/list`, in the server's order.
Result<std::vector<model::ChatModelOption>> model_options(model::ChatProvider provider, const ChatContext& context);

// One entry of `model/list`; absent when it is not an object or has no text id.
std::optional<model::ChatModelOption> model_option_from_entry(const json::SortedValue& entry);

// Codex, then Claude, from both tools' sign-in state. Never fails.
std::vector<model::ChatProviderOption> provider_options(const ChatContext& context);

}  // namespace keldane::chat
