#pragma once

#include <chrono>
#include <optional>

#include "model/chat.hpp"
#include "platform/process.hpp"

namespace keldane::chat {

// Per chat provider, the browser sign-in program that is running, if any. In memory only: closing
// the application ends every sign-in in progress.
class ProviderAuthRegistry {
 public:
  struct LoginProcess {
    platform::ChildProcess child;
    std::chrono::steady_clock::time_point started;
  };

  ProviderAuthRegistry() = default;
  ProviderAuthRegistry(const ProviderAuthRegistry&) = delete;
  ProviderAuthRegistry& operator=(const ProviderAuthRegistry&) = delete;
  // Ends both sign-ins, Codex first.
  ~ProviderAuthRegistry();

  // REQUIRES: the registry's lock held (for this and clear).
  std::optional<LoginProcess>& slot(model::ChatProvider provider);

  // Ends the provider's sign-in program, if any: killed, then reaped.
  void clear(model::ChatProvider provider);

 private:
  std::optional<LoginProcess> codex_;
  std::optional<LoginProcess> claude_;
};

}  // namespace keldane::chat
