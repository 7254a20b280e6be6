#include "app/desktop.hpp"

#include <cstdio>

#include "app/command_table.hpp"
#include "app/startup.hpp"

namespace keldane::app {

int run() { return run(platform::shell::ShellConfig{}); }

int run(const platform::shell::ShellConfig& config) {
  // Lives until the process ends: blocking commands may still run when the window closes.
  AppState* state = make_app_state().release();
  auto* table = new CommandTable(*state);

  auto status = platform::shell::run(config, [table](platform::Invocation call) { table->invoke(std::move(call)); });
  // A browser sign-in ends with the application; the state itself outlives the window.
  state->provider_auth.with([](chat::ProviderAuthRegistry& registry) -> Status {
    registry.clear(model::ChatProvider::codex_subscription);
    registry.clear(model::ChatProvider::claude_subscription);
    return {};
  });
  if (!status) {
    std::fprintf(stderr, "error while running Keldane: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}

}  // namespace keldane::app
