#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "chat/app_server.hpp"
#include "chat/context.hpp"
#include "chat/events.hpp"
#include "chat/store.hpp"

namespace keldane::chat {

// One turn on the Codex app-server: opens or resumes the conversation's Codex thread, starts a
// read-only turn with the control tools, relays what streams in and stores the final answer. The
// server is stopped on every way out; only the thread id is stored when the turn fails.
Result<model::OperatorChatSession> run_persisted_codex(const ChatStore& store,
                                                       const model::OperatorChatSession& conversation,
                                                       const model::ChatTurnRequest& request,
                                                       const EventSink& emit_event, const ChatContext& context);

// The notification names this thread and this turn (as /params/turnId or /params/turn/id).
bool matches_codex_turn(const json::SortedValue& message, std::string_view thread_id, std::string_view turn_id);

// A server request for "item/tool/call".
bool is_dynamic_tool_request(const json::SortedValue& message);

// Runs the called tool, records its trace, sends tool_started/tool_completed and replies to the
// server; fails only when the reply cannot be written.
Status handle_streaming_dynamic_tool(ChatAppServer& server, const json::SortedValue& message,
                                     std::optional<double> sleep_hours, std::string_view session_id,
                                     std::string_view turn_id, std::vector<model::ChatToolTrace>& traces,
                                     const EventSink& emit_event, const ToolSources& tools);

}  // namespace keldane::chat
