#include "model/chat.hpp"

namespace keldane::model {

std::string_view chat_provider_tag(ChatProvider provider) {
  switch (provider) {
    case ChatProvider::codex_subscription:
      return "codex_subscription";
    case ChatProvider::claude_subscription:
      return "claude_subscription";
  }
  return "codex_subscription";
}

std::optional<ChatProvider> chat_provider_from_tag(std::string_view tag) {
  if (tag == "codex_subscription") return ChatProvider::codex_subscription;
  if (tag == "claude_subscription") return ChatProvider::claude_subscription;
  return std::nullopt;
}

}  // namespace keldane::model
