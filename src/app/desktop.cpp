#include "app/desktop.hpp"

#include <cstdio>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "base/owned_threads.hpp"

namespace keldane::app {

int run() { return run(platform::shell::ShellConfig{}); }

int run(const platform::shell::ShellConfig& config) { return run(config, platform::shell::run); }

int run(const platform::shell::ShellConfig& config, const ShellLoop& shell) {
  // Lives until the process ends: blocking commands may still run when the window closes.
  AppState* state = make_app_state().release();
  auto* table = new CommandTable(*state);

  auto status = shell(config, [table](platform::Invocation call) { table->invoke(std::move(call)); });
  // A browser sign-in ends with the application; the state itself outlives the window.
  state->provider_auth.with([](chat::ProviderAuthRegistry& registry) -> Status {
    registry.clear(model::ChatProvider::codex_subscription);
    registry.clear(model::ChatProvider::claude_subscription);
    return {};
  });
  int code = 0;
  if (!status) {
    std::fprintf(stderr, "error while running Keldane: %s\n", status.error().c_str());
    code = 101;
  } else {
    code = *status;
  }
  // A command still running may wait on an outside program for minutes: it is abandoned, not
  // joined, and the process ends without exit handlers under it. What it has stored is whole
  // (each write is a transaction or an atomic replace); the chat store holds no connection
  // between operations.
  if (!table->join_if_idle()) end_process_now(code);
  return finish_process(code);
}

}  // namespace keldane::app
