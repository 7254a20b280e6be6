#pragma once

// Which turns of one transcript are the user's conversation. The application's own texts (the
// night prompt, its marker, the chat's turns) are not, nor are the answers to them up to the next
// turn the user wrote. A night marker also disowns every turn before it: only a night run's Claude
// fork receives one, and what stands before it there is the parent's conversation, copied.

#include "context_brief/context_brief.hpp"

namespace keldane::context_brief {

class UsersConversation {
 public:
  enum class Verdict { keep, drop, drop_all_before };

  // REQUIRES: turns offered in transcript order
  Verdict offer(const ConversationTurn& turn);

 private:
  bool answering_own_ = false;
};

}  // namespace keldane::context_brief
