#pragma once

#include "base/result.hpp"
#include "chat/context.hpp"
#include "chat/events.hpp"
#include "chat/store.hpp"

namespace keldane::chat {

// One chat turn from the user's message to the stored answer, on the calling thread, with its
// events sent in order. From the stored user message on, every failure leaves the conversation
// "failed" with the error and sends `failed`; before that nothing is stored and nothing is sent
// (but `session_created` of a conversation made by this turn).
Result<model::OperatorChatSession> respond_persisted(const ChatStore& store, const model::ChatTurnRequest& request,
                                                     const EventSink& emit_event, const ChatContext& context);

// Content, length, sleep hours, language, then model and effort; first failure first.
Status validate_turn_request(const model::ChatTurnRequest& request);

}  // namespace keldane::chat
