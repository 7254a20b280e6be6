#include "context_brief/users_conversation.hpp"

#include "connectors/own_text.hpp"

namespace keldane::context_brief {

UsersConversation::Verdict UsersConversation::offer(const ConversationTurn& turn) {
  if (turn.role != model::ContextRole::user) return answering_own_ ? Verdict::drop : Verdict::keep;
  answering_own_ = connectors::own_text::is_own_text(turn.text);
  if (!answering_own_) return Verdict::keep;
  return connectors::own_text::opens_with_night_marker(turn.text) ? Verdict::drop_all_before : Verdict::drop;
}

}  // namespace keldane::context_brief
