#pragma once

#include "app/guarded.hpp"
#include "approval/registry.hpp"
#include "base/result.hpp"
#include "chat/provider_auth_registry.hpp"
#include "chat/store.hpp"
#include "night_coordinator/recovery_registry.hpp"

namespace keldane::app {

// The state that commands share, registered once at start-up and kept for the process's life.
struct AppState {
  Guarded<approval::ApprovalRegistry> approvals{"승인 상태를 잠글 수 없습니다."};
  Guarded<night_coordinator::RecoveryRegistry> recoveries{"밤 계획 복구 승인 상태를 잠글 수 없습니다."};
  Guarded<chat::ProviderAuthRegistry> provider_auth{"Provider login state could not be locked."};
  // The outcome of opening the chat store at start-up; a failure is never retried.
  Result<chat::ChatStore> store;

  explicit AppState(Result<chat::ChatStore> opened) : store(std::move(opened)) {}
};

}  // namespace keldane::app
