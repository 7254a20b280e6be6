#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "chat/context.hpp"
#include "chat/events.hpp"
#include "chat/store.hpp"

namespace keldane::chat {

// One turn through the Claude Code command line in print mode. Claude Code gets no tools: the
// control tools run here first and their output goes into the prompt.
Result<model::OperatorChatSession> run_persisted_claude(const ChatStore& store,
                                                        const model::OperatorChatSession& conversation,
                                                        const model::ChatTurnRequest& request,
                                                        const EventSink& emit_event, const ChatContext& context);

// The command line's arguments after the program: the fixed print-mode options, then the resumed
// session, the model and the effort, each as one `--option=value` argument.
std::vector<std::string> claude_turn_arguments(const model::OperatorChatSession& conversation,
                                               const model::ChatTurnRequest& request);

// Refuses a model, effort or stored session id that is not one Claude Code is offered or writes.
Status check_claude_turn_values(const model::OperatorChatSession& conversation, const model::ChatTurnRequest& request);

}  // namespace keldane::chat
