#pragma once

#include <optional>
#include <string>
#include <variant>

#include "model/chat.hpp"

namespace keldane::model {

// The events of a running chat turn; written as one object whose first key "event" holds
// the variant's tag.
namespace chat_event {

struct SessionCreated {
  OperatorChatSession session;
};

struct TurnStarted {
  std::string session_id;
  std::string turn_id;
  std::string route_label;
};

struct AssistantDelta {
  std::string session_id;
  std::string turn_id;
  std::string delta;
};

struct ReasoningDelta {
  std::string session_id;
  std::string turn_id;
  std::string delta;
};

struct ToolStarted {
  std::string session_id;
  std::string turn_id;
  std::string tool;
  std::string label;
};

struct ToolCompleted {
  std::string session_id;
  std::string turn_id;
  ChatToolTrace trace;
};

struct MessageCompleted {
  std::string session_id;
  std::string turn_id;
  OperatorChatMessage message;
};

struct TurnCompleted {
  std::string session_id;
  std::string turn_id;
  OperatorChatSession session;
};

struct Failed {
  std::string session_id;
  std::optional<std::string> turn_id;  // absent when the failure came before the turn had one
  std::string message;
};

}  // namespace chat_event

using ChatEvent = std::variant<chat_event::SessionCreated, chat_event::TurnStarted,
                               chat_event::AssistantDelta, chat_event::ReasoningDelta,
                               chat_event::ToolStarted, chat_event::ToolCompleted,
                               chat_event::MessageCompleted, chat_event::TurnCompleted,
                               chat_event::Failed>;

}  // namespace keldane::model
