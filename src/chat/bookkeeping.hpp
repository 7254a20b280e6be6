#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "chat/events.hpp"
#include "chat/store.hpp"
#include "model/json/value.hpp"

namespace keldane::chat {

// Stores a back-end's final answer, sends message_completed, sets the conversation idle, re-reads
// it and sends turn_completed. A blank answer is refused before anything is stored.
Result<model::OperatorChatSession> persist_completed_turn(const ChatStore& store, std::string_view session_id,
                                                          std::string_view turn_id, std::string_view route_label,
                                                          const std::string& answer,
                                                          const std::vector<model::ChatToolTrace>& traces,
                                                          const EventSink& emit_event);

// Sets object[key] to the value when the object is an object and the value is present and not empty.
void insert_optional_string(json::SortedValue& object, std::string_view key, const std::optional<std::string>& value);

}  // namespace keldane::chat
