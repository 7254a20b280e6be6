#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chat/child.hpp"
#include "chat/context.hpp"
#include "model/json/value.hpp"

// The client side of the Codex app-server as the chat uses it: newline JSON messages whose
// objects have their keys sorted and carry no "jsonrpc" member.
namespace keldane::chat {

// One running app-server, owned by the operation that started it and stopped (killed and reaped)
// when that owner lets go of it. Every operation starts its own.
using ChatAppServer = ChatChild;

// The request ids the chat uses.
inline constexpr int kInitializeId = 1;
inline constexpr int kSecondRequestId = 2;  // account/read, model/list, thread/start or thread/resume
inline constexpr int kTurnStartId = 3;

inline constexpr std::string_view kServerGone = "Codex app-server 응답 통로가 닫혔습니다.";

Result<ChatAppServer> start_app_server(const std::string& path);

Status send_value(ChatAppServer& server, const json::SortedValue& message);
Status send_request(ChatAppServer& server, int id, std::string_view method, json::SortedValue params);
// The one notification the chat sends: "initialized".
Status send_notification(ChatAppServer& server, json::SortedValue params);

// A line of the server parsed as JSON; absent for a line that does not parse.
std::optional<json::SortedValue> parse_message(std::string_view line);

// Has an id and a text method, and neither a result nor an error.
bool is_server_request(const json::SortedValue& message);
// Answers a server request with the chat's fixed refusal, copying its id whatever its type.
Status deny_server_request(ChatAppServer& server, const json::SortedValue& message);

// The whole response to request `id` (an integer id only), refusing server requests and dropping
// everything else while it waits; a response with an error member fails.
Result<json::SortedValue> receive_response(ChatAppServer& server, int id, platform::Duration limit);

// initialize (with the experimental API, which thread and turn options need), then initialized.
Status initialize_app_server(ChatAppServer& server, platform::Duration limit);

// The account that the Codex login cache holds, as the app-server reports it.
struct CodexAccount {
  std::optional<std::string> auth_method;
  std::optional<std::string> plan;
  bool signed_in_with_chatgpt = false;
};

// Reads the account from the response of `account/read`.
CodexAccount account_from_response(const json::SortedValue& response);

// Starts its own server, reads the account and stops the server.
Result<CodexAccount> read_codex_account(const ChatContext& context);

// The value at a JSON pointer such as "/result/thread/id"; null when any step is missing.
const json::SortedValue* at_pointer(const json::SortedValue& value, std::string_view pointer);
// The text at a JSON pointer, when it is text.
const std::string* text_at(const json::SortedValue& value, std::string_view pointer);

}  // namespace keldane::chat
