#include "chat/provider_auth_registry.hpp"

namespace keldane::chat {

ProviderAuthRegistry::~ProviderAuthRegistry() {
  clear(model::ChatProvider::codex_subscription);
  clear(model::ChatProvider::claude_subscription);
}

std::optional<ProviderAuthRegistry::LoginProcess>& ProviderAuthRegistry::slot(model::ChatProvider provider) {
  return provider == model::ChatProvider::codex_subscription ? codex_ : claude_;
}

void ProviderAuthRegistry::clear(model::ChatProvider provider) {
  // Destroying the child kills its process group and reaps it.
  slot(provider).reset();
}

}  // namespace keldane::chat
