#pragma once

// The provider threads and sessions that the operator chat started itself. The chat's turns run in
// the outside tools like any other conversation, and the tools list them with the user's own work.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "chat/store.hpp"
#include "model/chat.hpp"

namespace keldane::chat {

struct OwnThread {
  model::ChatProvider provider = model::ChatProvider::codex_subscription;
  std::string native_id;

  bool operator==(const OwnThread&) const = default;
};

// Every conversation's provider thread or session id, read without changing the store. A row whose
// provider cannot be read is passed over, so one damaged conversation hides no other.
Result<std::vector<OwnThread>> own_provider_threads(const ChatStore& store);

}  // namespace keldane::chat
