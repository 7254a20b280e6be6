#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldane::model {

// The subscription that answers the operator chat.
enum class ChatProvider { codex_subscription, claude_subscription };

// Where a provider sign-in stands.
enum class ProviderLoginState { waiting, connected, error };

// One use of a read-only control tool during a chat turn.
struct ChatToolTrace {
  std::string tool;
  std::string label;
  std::string summary;
  bool success = false;
};

// One stored conversation.
struct OperatorChatSession {
  std::string id;
  std::string title;
  ChatProvider provider = ChatProvider::codex_subscription;
  std::optional<std::string> native_session_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string status;  // "idle", "running" or "failed"
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_error;
  std::uint32_t message_count = 0;
  std::optional<std::string> last_message;
};

// One stored message of a conversation.
struct OperatorChatMessage {
  std::string id;
  std::string session_id;
  std::string role;  // "user" or "assistant"
  std::string content;
  std::optional<std::string> route_label;
  std::vector<ChatToolTrace> tools;
  std::optional<std::string> suggested_view;
  std::string created_at;
  std::uint32_t sequence = 0;
};

// A conversation with its messages in ascending sequence.
struct OperatorChatConversation {
  OperatorChatSession session;
  std::vector<OperatorChatMessage> messages;
};

// One chat back-end as offered in the route picker.
struct ChatProviderOption {
  ChatProvider provider = ChatProvider::codex_subscription;
  std::string label;
  std::string route_label;
  bool available = false;
  bool authenticated = false;
  std::optional<std::string> plan;
  std::string tool_mode;
  std::string message;
};

// One model the user can pick for a back-end.
struct ChatModelOption {
  std::string id;
  std::string display_name;
  std::string description;
  bool is_default = false;
  std::optional<std::string> default_effort;
  std::vector<std::string> supported_efforts;
};

// The sign-in state of one back-end.
struct ProviderConnection {
  ChatProvider provider = ChatProvider::codex_subscription;
  bool installed = false;
  bool authenticated = false;
  std::optional<std::string> auth_method;
  std::optional<std::string> plan;
  std::string route_label;
  std::string message;
};

// The answer to starting, polling or cancelling a sign-in.
struct ProviderLoginResult {
  ChatProvider provider = ChatProvider::codex_subscription;
  ProviderLoginState state = ProviderLoginState::waiting;
  std::string message;
  std::string fallback_command;
  std::optional<ProviderConnection> connection;
};

// The send request of the chat; only ever read, from the interface's argument object.
struct ChatTurnRequest {
  std::optional<std::string> session_id;
  ChatProvider provider = ChatProvider::codex_subscription;
  std::string content;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<double> sleep_hours;
  std::string language;
};

// The tag text of a chat provider, as written in records and in the chat store.
std::string_view chat_provider_tag(ChatProvider provider);
std::optional<ChatProvider> chat_provider_from_tag(std::string_view tag);

}  // namespace keldane::model
